#include "agent/runtime/managed.h"

#include "agent/runtime/broker.h"

namespace kestrin::agent {

std::function<void()> startBrokerAgents(Agent& agent, int64_t cycle, const config::Config& cfg) {
  return startParallelBrokerCycles(agent, cycle, cfg);
}

void processBrokerAgents(Agent& agent, int64_t cycle, const config::Config& cfg) {
  runBrokerCyclesInTurn(agent, cycle, cfg);
}

void processCollections(Agent&, int64_t, const config::Config&) {}

std::string processFIM(Agent&, int64_t, const config::Config&) { return ""; }

std::vector<commandReport> processCommands(Agent&, int64_t, const config::Config&) { return {}; }

}  // namespace kestrin::agent
