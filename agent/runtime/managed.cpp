#include "agent/runtime/managed.h"

namespace kestrin::agent {

std::function<void()> startBrokerAgents(Agent&, int64_t, const config::Config&) {
  return [] {};
}

void processBrokerAgents(Agent&, int64_t, const config::Config&) {}

void processCollections(Agent&, int64_t, const config::Config&) {}

std::string processFIM(Agent&, int64_t, const config::Config&) { return ""; }

std::vector<commandReport> processCommands(Agent&, int64_t, const config::Config&) { return {}; }

}  // namespace kestrin::agent
