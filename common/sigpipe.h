// The SIGPIPE disposition every program of the package starts with.
#pragma once

namespace kestrin {

// Ignores SIGPIPE for the whole process, so that a write to a pipe or socket whose
// reader has gone fails with EPIPE instead of ending the program. Blocking the signal
// in the writing thread is not enough: macOS raises a pipe's SIGPIPE on the process
// and may deliver it to any thread that does not block it. The children of our
// programs get the default disposition back (RunProcess resets every signal).
// Called first thing in main.
void IgnoreSigpipe();

}  // namespace kestrin
