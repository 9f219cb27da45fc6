// Agent: the daemon's central object. It owns the logger and the seams to the
// operating system, runs the start-up sequence and the run modes (one cycle, the
// cycle loop, one broker cycle), and keeps the state of the companion processes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "agent/config/config.h"
#include "agent/datafile/document.h"
#include "agent/logging/logger.h"
#include "agent/logging/syslog.h"
#include "agent/module/state.h"
#include "agent/runtime/seams.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/process.h"

namespace kestrin::agent {

inline constexpr const char* kConfigFileName = "kestrin_agent.conf";

// Builds the child process of one broker cycle (home directory, broker name, cycle).
using brokerCommandFunc =
    std::function<Result<ProcessSpec>(const std::string&, const std::string&, int64_t)>;

class Agent {
 public:
  // Runs one collection cycle: (cycle number, configuration) -> results included.
  using cycleFunc = std::function<Result<int>(int64_t, const config::Config&)>;

  // A logger on standard error and empty seams (the operating-system ones are
  // installed on first use).
  Agent();
  Agent(std::shared_ptr<Logger> logger, std::shared_ptr<CommandRunner> runner,
        std::shared_ptr<envManager> env, std::shared_ptr<userSwitcher> users,
        std::shared_ptr<syslogDialer> dialer);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Start-up, then exactly one collection cycle numbered 1.
  Status RunOnce(const std::string& home);
  // Start-up, then the cycle loop; returns only when cron_mode is 1.
  Status RunLoop(const std::string& home);
  // One cycle of the named broker agent, with its own agent object and log
  // (<home>/<name>.conf; see broker.h).
  Status RunBroker(const std::string& home, const std::string& name, int64_t cycle);
  // A dry run: start-up without companions or delayed start, then one collection
  // cycle numbered 1 whose data document goes to `document`; nothing is delivered,
  // fetched or stored. The log goes where the configuration says, or stays on
  // standard error when `logOnStandardError`.
  Status RunDry(const std::string& home, std::ostream& document, bool logOnStandardError);
  // The first start-up steps, as every run mode takes them: exports KESTRIN_HOME,
  // switches to kestrin_user, then parses and normalises the configuration of
  // `home` with `options` (the agent's logger and runner are filled in).
  Result<config::Config> readConfiguration(const std::string& home, config::ParseOptions options);
  // Stops the remote-management companion; safe from the signal thread.
  void Stop();

  Logger& logger() { return *logger_; }
  std::shared_ptr<Logger> sharedLogger() const { return logger_; }

  // The seams; an empty one gets the operating-system implementation first.
  std::shared_ptr<CommandRunner> runner();
  std::shared_ptr<envManager> env();
  std::shared_ptr<userSwitcher> users();
  std::shared_ptr<syslogDialer> dialer();
  // What the modules keep while the agent runs (their run states, the environment
  // that module_save changes); handed to every module run.
  std::shared_ptr<module::AgentState> state() const { return state_; }

  // Where the log writer sends its own complaints (standard error by default).
  void setDiagnosticsSink(std::shared_ptr<LogSink> sink) { diagnostics_ = std::move(sink); }
  // Replaces the loop clock and the collection cycle (tests).
  void setLoopTimer(std::shared_ptr<loopTimer> timer) { timer_ = std::move(timer); }
  void setCycleFunc(cycleFunc f) { cycle_ = std::move(f); }

  // Builds the child of a parallel broker cycle; empty: this program started again
  // (selfBrokerCommand, broker.h).
  brokerCommandFunc brokerCommand;
  bool fimModuleLoaded = false;

  // Start-up steps, also used by the cycle and the server-managed features.
  // Switches the effective user id to kestrin_user, and makes every child the agent
  // starts from then on run as that user.
  Status applyKestrinUser(const std::string& configPath);
  void exportKestrinHome(const std::string& dir);
  void exportKestrinAgent(const std::string& name);
  // An empty home means the directory of the configuration file.
  void exportRuntimeEnv(const std::string& home, const config::Config& configuration);
  // Appends <configuration directory>/plugins to PATH unless it is already there.
  void exportPluginPath(const std::string& configPath);
  // Points the logger at the configured log; the closer is called when the run
  // mode returns.
  Result<std::function<void()>> setupLogfile(const config::Config& configuration);
  void logRunningUser();
  void logDebugModeNotice(const config::Config& configuration);

  // Remote configuration: the configuration to use from now on.
  config::Config checkRemoteConfig(int64_t cycle, const config::Config& configuration);
  // Companion processes (companions.h). Each flag has its own lock; the stop
  // sequence may run on the signal thread while the loop is in ensureRMMStarted.
  void ensureProxyStarted(const config::Config& configuration) EXCLUDES(proxyMu_);
  void ensureRMMStarted(const config::Config& configuration) EXCLUDES(rmmMu_);
  // True when a process whose command line names the remote-management agent exists.
  bool rmmLikelyRunning();
  void stopRMM() EXCLUDES(rmmMu_);
  void markRMMStopped() EXCLUDES(rmmMu_);
  bool rmmStarted() EXCLUDES(rmmMu_);
  bool proxyStarted() EXCLUDES(proxyMu_);

 private:
  struct startedAgent {
    config::Config configuration;
    std::function<void()> closeLog;
  };
  struct startOptions {
    bool dryRun = false;              // no companions, no delayed start, no stored random name
    bool logOnStandardError = false;  // the configured log is not opened
  };
  Result<startedAgent> startUp(const std::string& home, const startOptions& options);
  void applyNice(const config::Config& configuration);
  Result<int> runOneCycle(int64_t cycle, const config::Config& configuration);
  Status runOnceWithRMM(const config::Config& configuration);
  Status runLoopWithRMM(config::Config configuration);
  void stopRMMLocked() REQUIRES(rmmMu_);

  std::shared_ptr<Logger> logger_;
  const std::shared_ptr<module::AgentState> state_ = std::make_shared<module::AgentState>();
  // The seams are installed on first use, possibly from the signal thread.
  Mutex seamMu_;
  std::shared_ptr<CommandRunner> runner_ GUARDED_BY(seamMu_);
  std::shared_ptr<envManager> env_ GUARDED_BY(seamMu_);
  std::shared_ptr<userSwitcher> userSwitcher_ GUARDED_BY(seamMu_);
  std::shared_ptr<syslogDialer> syslogDialer_ GUARDED_BY(seamMu_);
  std::shared_ptr<LogSink> diagnostics_;
  std::shared_ptr<loopTimer> timer_;
  cycleFunc cycle_;

  Mutex rmmMu_;
  bool rmmStarted_ GUARDED_BY(rmmMu_) = false;
  // Set by Stop(): the process is about to end, so nothing starts the companion again.
  bool rmmFinished_ GUARDED_BY(rmmMu_) = false;
  Mutex proxyMu_;
  bool proxyStarted_ GUARDED_BY(proxyMu_) = false;
};

}  // namespace kestrin::agent
