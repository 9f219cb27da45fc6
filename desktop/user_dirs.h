// Per-user places of the desktop programs.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::desktop {

// The user's own temporary directory, as the system reports it.
std::string UserTempDirectory();

// The copy of the agent configuration that the user edits in a text editor:
// <user temporary directory>/KestrinVQS/kestrin_agent.conf. The setup window
// keeps its draft there, the menu-bar controller its working copy.
std::string WorkingCopyPath();

// A resource file installed with the running program: in the application bundle's
// Resources folder on macOS, beside the program elsewhere. Empty when the program's
// own path cannot be found.
std::string ResourcePath(std::string_view name);

}  // namespace kestrin::desktop
