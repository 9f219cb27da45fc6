// Where the agent finds the programs it starts by name that come with it:
// corvelle_client for every transfer, corvelle_server as the local transfer proxy,
// kestrin_rmm_agent. launchd gives a daemon only /usr/bin:/bin:/usr/sbin:/sbin as
// PATH, so the place beside the agent's own executable is tried first.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::agent {

// `name` beside the running agent's executable (its links resolved) when an executable
// file of that name is there; else `name` itself, to be found through PATH. Every start
// of these programs goes through here.
std::string companionProgram(std::string_view name);

// The rule of companionProgram for a given executable path (empty: unknown).
std::string programBeside(std::string_view executable, std::string_view name);

}  // namespace kestrin::agent
