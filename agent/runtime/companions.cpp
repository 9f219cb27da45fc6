#include "agent/runtime/agent.h"

namespace kestrin::agent {

// The local transfer proxy is not started yet.
void Agent::ensureProxyStarted(const config::Config& /*configuration*/) {}

// The remote-management agent is not started yet.
void Agent::ensureRMMStarted(const config::Config& /*configuration*/) {}

// Nothing to stop while the remote-management agent is never started.
void Agent::stopRMM() {}

// Forgets the remote-management agent, so the next check starts from scratch.
void Agent::markRMMStopped() {
  MutexLock lock(rmmMu_);
  rmmStarted_ = false;
}

}  // namespace kestrin::agent
