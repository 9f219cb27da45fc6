// One collection cycle of the agent.
#pragma once

#include <cstdint>

#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/logging/logger.h"
#include "agent/module/module.h"
#include "common/error.h"

namespace kestrin::agent {

class Agent;

// Runs collection cycle `cycle` (from 1) on its own copy of the configuration and
// returns how many module results went into the data document. An error means the
// cycle could not produce its data file; the caller logs it and goes on.
Result<int> runCycle(Agent& agent, int64_t cycle, config::Config configuration);

// Starts the post-action commands of one module result through the agent's runner,
// detached (they are reaped when they end; their output and status are not looked at).
void launchPostActions(Agent& agent, const module::ModuleResult& result);

}  // namespace kestrin::agent
