// The two companion programs that live beside the daemon: the remote-management agent
// (rmm_enabled), watched before every cycle and asked to stop with "-k" when the run
// ends, and the local transfer proxy (proxy_mode), a corvelle_server in forward mode
// that is started once and then left alone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agent/process/companion_program.h"

namespace kestrin::agent {

inline constexpr std::string_view kRMMProgram = "kestrin_rmm_agent";
inline constexpr std::string_view kProxyProgram = "corvelle_server";
// pgrep -f pattern of a running remote-management agent: the program name at the start
// of the command line or after a "/", followed by a blank or the end.
inline constexpr std::string_view kRMMProcessPattern = "(^|/)kestrin_rmm_agent( |$)";
inline constexpr std::chrono::seconds kRMMCheckTimeout{3};
inline constexpr std::chrono::seconds kRMMStopTimeout{10};

}  // namespace kestrin::agent
