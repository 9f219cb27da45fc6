// The running program's own path: for starting the program again (broker agents)
// and for finding what the package installs beside it.
#pragma once

#include <string>
#include <string_view>

namespace kestrin {

// The path of the running program as the system reported it when the program
// started, absolute: a relative one is taken against the working directory the
// process started in. Empty when the system cannot tell.
std::string ExecutablePath();

// ExecutablePath() with every symbolic link resolved (the installed file itself);
// empty when it cannot be resolved.
std::string ResolvedExecutablePath();

// `reported` made absolute against `start_dir`, a leading "./" dropped; an absolute
// one only cleaned. Empty when `reported` is empty, or relative with no `start_dir`.
std::string AbsoluteExecutablePath(std::string_view reported, std::string_view start_dir);

}  // namespace kestrin
