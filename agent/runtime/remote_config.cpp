#include "agent/runtime/agent.h"

namespace kestrin::agent {

// Fetching the configuration from the server is not built yet: the local one stays.
config::Config Agent::checkRemoteConfig(int64_t /*cycle*/, const config::Config& configuration) {
  return configuration;
}

}  // namespace kestrin::agent
