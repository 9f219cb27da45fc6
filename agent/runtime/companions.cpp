#include "agent/runtime/companions.h"

#include <string>
#include <vector>

#include "agent/runtime/agent.h"
#include "common/strings.h"

namespace kestrin::agent {

bool Agent::rmmLikelyRunning() {
  auto run = runner()->CombinedOutput(kRMMCheckTimeout, "pgrep", {"-f", std::string(kRMMProcessPattern)});
  if (!run.ok()) {
    // Without pgrep every check says "not running"; say why once per check.
    logger_->Printf("warning: rmm running check failed: %v", run.error());
    return false;
  }
  if (run->outcome == ProcessResult::Outcome::kTimedOut) {
    logger_->Print("warning: rmm running check timed out");
    return false;
  }
  // pgrep exits with 1 when nothing matches.
  if (!run->Success()) return false;
  return !TrimSpace(run->output).empty();
}

void Agent::ensureRMMStarted(const config::Config& configuration) {
  if (configuration.RMMEnabled != 1) return;
  // Held for the whole check, so a stop from the signal thread waits for a start in
  // progress and then asks that very process to stop.
  MutexLock lock(rmmMu_);
  if (rmmFinished_) return;
  if (rmmStarted_) {
    if (rmmLikelyRunning()) return;
    logger_->Print("warning: rmm_enabled=1 and tracked RMM process is not running; attempting restart");
    rmmStarted_ = false;
  }
  if (rmmLikelyRunning()) {
    rmmStarted_ = true;
    logger_->Print("rmm_enabled=1: kestrin_rmm_agent already running");
    return;
  }
  const std::string& confPath = configuration.ConfPath;
  if (Status st = runner()->Start(companionProgram(kRMMProgram), {"-c", confPath}); !st.ok()) {
    logger_->Printf("warning: rmm_enabled=1 failed to start kestrin_rmm_agent -c %q: %v", confPath, st.error());
    return;
  }
  rmmStarted_ = true;
  logger_->Printf("rmm_enabled=1: started kestrin_rmm_agent -c %q", confPath);
}

void Agent::stopRMM() {
  MutexLock lock(rmmMu_);
  stopRMMLocked();
}

// Asked of an agent found running as well as of one started here.
void Agent::stopRMMLocked() {
  if (!rmmStarted_) return;
  auto run = runner()->CombinedOutput(kRMMStopTimeout, companionProgram(kRMMProgram), {"-k"});
  if (!run.ok()) {
    logger_->Printf("warning: kestrin_rmm_agent -k failed: %v output=%s", run.error(), "");
  } else if (run->outcome == ProcessResult::Outcome::kTimedOut) {
    logger_->Print("warning: kestrin_rmm_agent -k timed out");
  } else if (!run->Success()) {
    logger_->Printf("warning: kestrin_rmm_agent -k failed: %v output=%s", run->Describe(), TrimSpace(run->output));
  } else {
    logger_->Print("rmm_enabled=1: stopped kestrin_rmm_agent (-k)");
  }
}

void Agent::markRMMStopped() {
  MutexLock lock(rmmMu_);
  rmmStarted_ = false;
}

bool Agent::rmmStarted() {
  MutexLock lock(rmmMu_);
  return rmmStarted_;
}

void Agent::Stop() {
  // The process ends right after this (signal thread): the loop must not start the
  // companion again in between.
  MutexLock lock(rmmMu_);
  rmmFinished_ = true;
  stopRMMLocked();
  rmmStarted_ = false;
}

void Agent::ensureProxyStarted(const config::Config& configuration) {
  if (configuration.ProxyMode != 1) return;
  // A proxy in front of a server on this very machine would relay to itself.
  if (EqualFold(TrimSpace(configuration.ServerIP), "localhost")) {
    logger_->Print("warning: proxy_mode=1 but server_ip is localhost; skipping proxy launch");
    return;
  }
  MutexLock lock(proxyMu_);
  if (proxyStarted_) return;
  const std::vector<std::string> args{"-a", configuration.ProxyAddress,
                                      "-p", std::to_string(configuration.ProxyPort),
                                      "-b", configuration.ServerIP,
                                      "-g", std::to_string(configuration.ServerPort),
                                      "-c", std::to_string(configuration.ProxyMaxConn),
                                      "-t", std::to_string(configuration.ProxyTimeout)};
  if (Status st = runner()->Start(companionProgram(kProxyProgram), args); !st.ok()) {
    logger_->Printf("warning: proxy_mode=1 failed to start corvelle_server (%v)", st.error());
    return;
  }
  proxyStarted_ = true;
  logger_->Printf("proxy_mode=1: started corvelle_server -a %s -p %d -b %s -g %d", configuration.ProxyAddress,
                  configuration.ProxyPort, configuration.ServerIP, configuration.ServerPort);
}

bool Agent::proxyStarted() {
  MutexLock lock(proxyMu_);
  return proxyStarted_;
}

}  // namespace kestrin::agent
