#include "agent/runtime/agent.h"

#include <sys/resource.h>

#include <cstdlib>
#include <utility>

#include "agent/logging/log_writer.h"
#include "agent/runtime/cycle.h"
#include "agent/runtime/on_return.h"
#include "agent/runtime/schedule.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/strings.h"

namespace kestrin::agent {
namespace {

// The seam, with the operating-system implementation put in first when it is empty.
template <typename Real, typename T>
std::shared_ptr<T> installed(std::shared_ptr<T>& seam) {
  if (!seam) seam = std::make_shared<Real>();
  return seam;
}

}  // namespace

Agent::Agent() : Agent(std::make_shared<Logger>(), nullptr, nullptr, nullptr, nullptr) {}

Agent::Agent(std::shared_ptr<Logger> logger, std::shared_ptr<CommandRunner> runner,
             std::shared_ptr<envManager> env, std::shared_ptr<userSwitcher> users,
             std::shared_ptr<syslogDialer> dialer)
    : logger_(logger ? std::move(logger) : std::make_shared<Logger>()),
      runner_(std::move(runner)),
      env_(std::move(env)),
      userSwitcher_(std::move(users)),
      syslogDialer_(std::move(dialer)) {
  // Until the log is set up the logger writes to standard error; the log writer
  // falls back to that same place.
  diagnostics_ = logger_->sink();
}

std::shared_ptr<CommandRunner> Agent::runner() {
  MutexLock lock(seamMu_);
  return installed<osCommandRunner>(runner_);
}
std::shared_ptr<envManager> Agent::env() {
  MutexLock lock(seamMu_);
  return installed<osEnvManager>(env_);
}
std::shared_ptr<userSwitcher> Agent::users() {
  MutexLock lock(seamMu_);
  return installed<osUserSwitcher>(userSwitcher_);
}
std::shared_ptr<syslogDialer> Agent::dialer() {
  MutexLock lock(seamMu_);
  return installed<realSyslogDialer>(syslogDialer_);
}

Status Agent::applyKestrinUser(const std::string& configPath) {
  auto token = config::ReadToken(configPath, "kestrin_user");
  if (!token.ok()) return token.error();
  const std::string& asRead = token->value;
  const std::string name(TrimSpace(asRead));
  if (!token->found || name.empty()) return OkStatus();

  auto switcher = users();
  auto user = switcher->Lookup(name);
  if (!user.ok()) {
    return Errorf("cannot get uid for user %s. Does the user exist and can we read /etc/passwd?: %w",
                  asRead, user.error());
  }
  if (Status st = switcher->SetEUID(user->uid); !st.ok()) {
    return Errorf("cannot run as %s: insufficient permissions: %w", asRead, st.error());
  }
  if (switcher->CurrentEUID() != user->uid) {
    return Errorf("cannot run as %s: insufficient permissions", asRead);
  }
  // A shell drops an effective id that differs from the real one, so the children
  // get the user's ids (real and effective) and groups at their start instead.
  if (switcher->RealUID() != user->uid) {
    runner()->RunChildrenAs(ProcessCredentials{user->uid, user->gid, user->groups});
  }
  return OkStatus();
}

void Agent::exportKestrinHome(const std::string& dir) {
  const std::string value(TrimSpace(dir));
  if (value.empty()) return;
  if (Status st = env()->Setenv("KESTRIN_HOME", value); !st.ok()) {
    logger_->Printf("warning: could not export KESTRIN_HOME=%q: %v", value, st.error());
  }
}

void Agent::exportKestrinAgent(const std::string& name) {
  const std::string value(TrimSpace(name));
  if (value.empty()) return;
  if (Status st = env()->Setenv("KESTRIN_AGENT", value); !st.ok()) {
    logger_->Printf("warning: could not export KESTRIN_AGENT=%q: %v", value, st.error());
  }
}

void Agent::exportRuntimeEnv(const std::string& home, const config::Config& configuration) {
  std::string dir(TrimSpace(home));
  if (dir.empty() && !configuration.ConfPath.empty()) dir = paths::Dir(configuration.ConfPath);
  exportKestrinHome(dir);
  exportKestrinAgent(configuration.AgentName);
}

void Agent::exportPluginPath(const std::string& configPath) {
  const std::optional<std::string> current = LookupEnv("PATH");
  if (auto path = config::exportedPluginPath(current ? current->c_str() : nullptr, configPath)) {
    (void)env()->Setenv("PATH", *path);
  }
}

Result<std::function<void()>> Agent::setupLogfile(const config::Config& configuration) {
  const std::string path(TrimSpace(configuration.Logfile));
  if (path.empty()) return std::function<void()>([] {});
  auto writer = newAgentLogWriter(path, configuration.Logsize, configuration.Logrotate, dialer(),
                                  diagnostics_);
  if (!writer.ok()) return writer.error();
  std::shared_ptr<LogSink> previous = logger_->sink();
  logger_->SetSink(*writer);
  std::shared_ptr<agentLogWriter> opened = *writer;
  std::shared_ptr<Logger> logger = logger_;
  return std::function<void()>([opened, previous, logger] {
    // Lines logged after the run mode ends go where they went before the set-up.
    logger->SetSink(previous);
    (void)opened->Close();
  });
}

void Agent::logRunningUser() { logger_->Printf("Running as user %s", users()->CurrentUsername()); }

void Agent::logDebugModeNotice(const config::Config& configuration) {
  if (configuration.Debug != 1) return;
  logger_->Print(
      "debug mode enabled: remote configuration updates (remote_config) are disabled and sent XML "
      "files are kept in the temporal folder with a 'sent' suffix instead of being deleted");
}

void Agent::applyNice(const config::Config& configuration) {
  if (configuration.KestrinNice == 0) return;
  // A failure (for example raising the priority without privileges) is not worth stopping for.
  (void)::setpriority(PRIO_PROCESS, 0, static_cast<int>(configuration.KestrinNice));
}

Result<config::Config> Agent::readConfiguration(const std::string& home, config::ParseOptions options) {
  exportKestrinHome(home);
  const std::string configPath = paths::Join({home, kConfigFileName});
  if (Status st = applyKestrinUser(configPath); !st.ok()) return st.error();

  options.logger = logger_.get();
  options.runner = runner();
  auto parsed = config::Parse(configPath, options);
  if (!parsed.ok()) return parsed.error();
  return config::normalizeConfigCompat(std::move(parsed.value()));
}

Result<Agent::startedAgent> Agent::startUp(const std::string& home, const startOptions& options) {
  config::ParseOptions parseOptions;
  parseOptions.store_random_name = !options.dryRun;
  auto read = readConfiguration(home, parseOptions);
  if (!read.ok()) return read.error();
  startedAgent started{std::move(read.value()), [] {}};
  const config::Config& configuration = started.configuration;

  exportPluginPath(configuration.ConfPath);
  exportRuntimeEnv(home, configuration);
  if (!options.logOnStandardError) {
    auto closer = setupLogfile(configuration);
    if (!closer.ok()) {
      logger_->Printf("warning: could not open logfile: %v", closer.error());
    } else {
      started.closeLog = std::move(closer.value());
    }
  }
  if (options.dryRun) {
    logger_->Print(
        "dry run: one collection cycle, its data document on standard output; nothing is delivered or stored");
  }
  logRunningUser();
  if (configuration.DelayedStartup > 0 && options.dryRun) {
    logger_->Printf("dry run: delayed_startup of %d seconds skipped", configuration.DelayedStartup);
  } else if (configuration.DelayedStartup > 0) {
    logger_->Printf("delayed_startup: sleeping %d seconds", configuration.DelayedStartup);
    if (!timer_) timer_ = std::make_shared<realLoopTimer>();
    timer_->SleepFor(std::chrono::seconds(configuration.DelayedStartup));
  }
  applyNice(configuration);
  if (!options.dryRun) ensureProxyStarted(configuration);
  logDebugModeNotice(configuration);
  return started;
}

Result<int> Agent::runOneCycle(int64_t cycle, const config::Config& configuration) {
  if (cycle_) return cycle_(cycle, configuration);
  return runCycle(*this, cycle, configuration);
}

Status Agent::RunOnce(const std::string& home) {
  auto started = startUp(home, startOptions{});
  if (!started.ok()) return started.error();
  onReturn closeLog(std::move(started->closeLog));
  config::Config configuration = std::move(started->configuration);
  if (configuration.Debug != 1) {
    configuration = checkRemoteConfig(1, configuration);
    exportRuntimeEnv(home, configuration);
  }
  return runOnceWithRMM(configuration);
}

Status Agent::RunDry(const std::string& home, std::ostream& document, bool logOnStandardError) {
  auto started = startUp(home, startOptions{true, logOnStandardError});
  if (!started.ok()) return started.error();
  onReturn closeLog(std::move(started->closeLog));
  // No remote configuration and no remote-management companion: the local file
  // as it stands is what is tried.
  CycleOptions options;
  options.dryRunDocument = &document;
  auto results = runCycle(*this, 1, std::move(started->configuration), options);
  if (!results.ok()) return results.error();
  return OkStatus();
}

Status Agent::runOnceWithRMM(const config::Config& configuration) {
  ensureRMMStarted(configuration);
  auto results = runOneCycle(1, configuration);
  stopRMM();
  markRMMStopped();
  if (!results.ok()) return results.error();
  return OkStatus();
}

Status Agent::RunLoop(const std::string& home) {
  auto started = startUp(home, startOptions{});
  if (!started.ok()) return started.error();
  onReturn closeLog(std::move(started->closeLog));
  return runLoopWithRMM(std::move(started->configuration));
}

Status Agent::runLoopWithRMM(config::Config configuration) {
  if (!timer_) timer_ = std::make_shared<realLoopTimer>();
  ensureRMMStarted(configuration);
  onReturn stopCompanion([this] {
    stopRMM();
    markRMMStopped();
  });

  auto mark = timer_->Now();
  for (int64_t cycle = 1;; ++cycle) {
    if (configuration.Debug != 1) configuration = checkRemoteConfig(cycle, configuration);
    configuration = config::normalizeConfigCompat(std::move(configuration));
    applyNice(configuration);
    ensureRMMStarted(configuration);
    ensureProxyStarted(configuration);

    auto results = runOneCycle(cycle, configuration);
    if (!results.ok()) logger_->Printf("cycle %d failed: %v", cycle, results.error());
    if (configuration.CronMode == 1) return OkStatus();

    auto next = nextCycleStart(mark, cyclePeriod(configuration.IntensiveInterval, configuration.Interval),
                               timer_->Now());
    mark = next.mark;
    if (next.wait > loopClock::duration::zero() && !timer_->SleepFor(next.wait)) {
      return OkStatus();
    }
  }
}


}  // namespace kestrin::agent
