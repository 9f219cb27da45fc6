#include "agent/process/command_runner.h"

namespace kestrin::agent {

Result<ProcessResult> CommandRunner::CombinedOutput(std::chrono::milliseconds timeout,
                                                    const std::string& name,
                                                    const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = name;
  spec.args = args;
  spec.capture = ProcessSpec::Capture::kCombined;
  spec.timeout = timeout;
  return Run(spec);
}

Status CommandRunner::Start(const std::string& name, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = name;
  spec.args = args;
  spec.capture = ProcessSpec::Capture::kNone;
  auto pid = StartDetached(spec);
  if (!pid.ok()) return pid.error();
  return OkStatus();
}

Result<ProcessResult> osCommandRunner::Run(const ProcessSpec& spec) { return RunProcess(asChildUser(spec)); }

Result<pid_t> osCommandRunner::StartDetached(const ProcessSpec& spec) {
  return kestrin::StartDetached(asChildUser(spec));
}

void osCommandRunner::RunChildrenAs(const ProcessCredentials& user) {
  MutexLock lock(mu_);
  user_ = user;
}

ProcessSpec osCommandRunner::asChildUser(const ProcessSpec& spec) {
  ProcessSpec child = spec;
  MutexLock lock(mu_);
  if (!child.credentials) child.credentials = user_;
  return child;
}

}  // namespace kestrin::agent
