#include "agent/runtime/cycle.h"

#include "agent/runtime/agent.h"

namespace kestrin::agent {

// For now a cycle only refreshes the environment and announces itself; modules,
// the data document and delivery come later.
Result<int> runCycle(Agent& agent, int64_t cycle, config::Config configuration) {
  agent.exportRuntimeEnv("", configuration);
  agent.logger().Printf("starting collection cycle %d", cycle);
  return 0;
}

}  // namespace kestrin::agent
