// --check-config: the configuration read as a run reads it, with everything the
// reader finds printed for the administrator.
#pragma once

#include <ostream>
#include <string>

#include "agent/runtime/agent.h"
#include "common/error.h"

namespace kestrin::agent {

// Reads the configuration of `home` as a run would (user switch, includes, macros,
// identity commands with their limits; a random agent name is not stored) and
// prints every finding as "file:line: text", then one summary line. Returns true
// when no module was dropped, no line ignored and no include missing; an error
// when the configuration cannot be read at all (what was found is printed first).
Result<bool> checkConfiguration(Agent& agent, const std::string& home, std::ostream& out);

}  // namespace kestrin::agent
