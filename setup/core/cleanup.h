// The draft must not outlive the process, also when the installer ends the window
// with a signal.
#pragma once

#include <string>

namespace kestrin::setup {

// On SIGTERM, SIGINT and SIGHUP: removes the file at `path`, then dies of the signal
// as it would have. Call once, before the window opens.
void RemoveFileOnTerminationSignals(const std::string& path);

}  // namespace kestrin::setup
