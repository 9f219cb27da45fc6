#include "agent/runtime/agent.h"
#include "common/format.h"

namespace kestrin::agent {

// Broker agents are not built yet; asking for one is an error rather than a silent no-op.
Status Agent::RunBroker(const std::string& home, const std::string& name, int64_t cycle) {
  exportKestrinHome(home);
  return Errorf("broker %q cycle %d: broker agents are not supported yet", name, cycle);
}

}  // namespace kestrin::agent
