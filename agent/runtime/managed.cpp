#include "agent/runtime/managed.h"

#include "agent/config/plugin_path.h"
#include "agent/managed/collections.h"
#include "agent/managed/commands.h"
#include "agent/managed/fim.h"
#include "agent/runtime/agent.h"
#include "agent/runtime/broker.h"
#include "common/paths.h"

namespace kestrin::agent {

namespace {

// The features start their programs through the agent's runner, with the agent's
// environment and the plugins folder of the configuration on PATH.
managed::ManagedEnv managedEnv(Agent& agent, const config::Config& cfg) {
  std::shared_ptr<module::AgentState> state = agent.state();
  std::string confDir = paths::Dir(cfg.ConfPath);
  return managed::ManagedEnv(
      agent.logger(), *agent.runner(),
      [state, confDir] { return config::withPluginPath(state->environment.Snapshot(), confDir); },
      kConfigFileName);
}

}  // namespace

std::function<void()> startBrokerAgents(Agent& agent, int64_t cycle, const config::Config& cfg) {
  return startParallelBrokerCycles(agent, cycle, cfg);
}

void processBrokerAgents(Agent& agent, int64_t cycle, const config::Config& cfg) {
  runBrokerCyclesInTurn(agent, cycle, cfg);
}

void processCollections(Agent& agent, int64_t cycle, const config::Config& cfg) {
  managed::processCollections(managedEnv(agent, cfg), cycle, cfg);
}

std::string processFIM(Agent& agent, int64_t cycle, const config::Config& cfg) {
  std::string fragment = managed::processFIM(managedEnv(agent, cfg), cycle, cfg);
  agent.fimModuleLoaded = !fragment.empty();
  return fragment;
}

std::vector<commandReport> processCommands(Agent& agent, int64_t cycle, const config::Config& cfg) {
  return managed::processCommands(managedEnv(agent, cfg), cycle, cfg);
}

}  // namespace kestrin::agent
