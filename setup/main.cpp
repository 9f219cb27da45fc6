// kestrin_setup: asks the first settings of the agent for the package's installer.
// Apply prints them (exit status 0); Skip or closing the window prints nothing (1).
#include <QApplication>

#include "common/sigpipe.h"
#include "setup/ui/app.h"

int main(int argc, char** argv) {
  kestrin::IgnoreSigpipe();
  QApplication app(argc, argv);
  return kestrin::setup::RunSetupWindow(app);
}
