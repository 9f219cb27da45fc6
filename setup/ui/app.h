// The setup program around its window: the user's languages, the real files and
// tools, standard output and the exit status.
#pragma once

class QApplication;

namespace kestrin::setup {

// Shows the window and runs the event loop; returns the program's exit status.
int RunSetupWindow(QApplication& app);

}  // namespace kestrin::setup
