// One collection cycle of the agent.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/logging/logger.h"
#include "agent/module/module.h"
#include "common/error.h"

namespace kestrin::agent {

class Agent;

// How a cycle runs. By default it writes the data file, delivers it, resends the
// buffer, and looks after the server-managed features, broker agents and post
// actions. A dry run (dryRunDocument set) runs the modules and writes the document
// there instead, and leaves nothing behind: no data file, delivery, buffer or
// resend, no collections, file integrity, commands, brokers or post actions, and
// no module state files.
struct CycleOptions {
  std::ostream* dryRunDocument = nullptr;

  bool dryRun() const { return dryRunDocument != nullptr; }
};

// Runs collection cycle `cycle` (from 1) on its own copy of the configuration and
// returns how many module results went into the data document. An error means the
// cycle could not produce its data file (in a dry run: its document); the caller
// logs it and goes on.
Result<int> runCycle(Agent& agent, int64_t cycle, config::Config configuration, const CycleOptions& options = {});

// Starts the post-action commands of one module result through the agent's runner,
// detached (they are reaped when they end; their output and status are not looked at).
void launchPostActions(Agent& agent, const module::ModuleResult& result);

}  // namespace kestrin::agent
