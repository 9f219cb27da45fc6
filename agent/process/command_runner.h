// The one way the agent starts outside programs. The Agent owns one CommandRunner
// and hands it down to everything that runs a program (the cycle, the module
// executor and its probes, host facts, name commands, delivery), so tests replace
// every child process in one place.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/process.h"

namespace kestrin::agent {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs the program to completion (see RunProcess): the error is only for a program
  // that could not be started; exit statuses, signals and time-outs are outcomes.
  virtual Result<ProcessResult> Run(const ProcessSpec& spec) = 0;
  // Starts the program without waiting for it; it is reaped in the background when
  // it ends (see StartDetached). Returns its pid.
  virtual Result<pid_t> StartDetached(const ProcessSpec& spec) = 0;
  // From now on every child runs as `user` (real and effective ids, groups). The
  // agent calls it once it has switched its own effective user id.
  virtual void RunChildrenAs(const ProcessCredentials& user) = 0;

  // `name` with `args`, standard output and error collected together; the process
  // group is killed after `timeout` (zero: no limit).
  Result<ProcessResult> CombinedOutput(std::chrono::milliseconds timeout, const std::string& name,
                                       const std::vector<std::string>& args);
  // `name` with `args`, started and not waited for; its output goes nowhere.
  Status Start(const std::string& name, const std::vector<std::string>& args);
};

// Starts real processes.
class osCommandRunner : public CommandRunner {
 public:
  Result<ProcessResult> Run(const ProcessSpec& spec) override;
  Result<pid_t> StartDetached(const ProcessSpec& spec) override;
  void RunChildrenAs(const ProcessCredentials& user) override;

 private:
  // `spec` with the children's user, unless it names one itself.
  ProcessSpec asChildUser(const ProcessSpec& spec) EXCLUDES(mu_);

  Mutex mu_;
  std::optional<ProcessCredentials> user_ GUARDED_BY(mu_);
};

}  // namespace kestrin::agent
