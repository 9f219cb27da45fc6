// What the server-managed features work with: the agent's log, its command runner
// (every outside program: remote-command shells, the FIM plugin, corvelle_client for
// fetches) and the environment their children get.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/delivery/seams.h"
#include "agent/logging/logger.h"
#include "agent/process/command_runner.h"

namespace kestrin::agent::managed {

struct ManagedEnv {
  ManagedEnv(Logger& log, CommandRunner& commands, std::function<std::vector<std::string>()> childEnvironment,
             std::string mainConfig)
      : delivery(log, commands),
        environment(std::move(childEnvironment)),
        mainConfigName(std::move(mainConfig)) {}

  // Fetches from the server go through delivery's logger and runner.
  DeliveryEnv delivery;
  // The environment ("NAME=value") of the programs started here: the agent's own,
  // with the plugins folder on PATH.
  std::function<std::vector<std::string>()> environment;
  // The file name of the home's own agent configuration; every other agent of the
  // home (a broker) has "<name>.conf" beside it.
  std::string mainConfigName;

  Logger& logger() const { return delivery.logger; }
  CommandRunner& runner() const { return delivery.runner; }
};

}  // namespace kestrin::agent::managed
