#include "agent/runtime/broker.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/delivery/guarded_files.h"
#include "agent/logging/log_writer.h"
#include "agent/runtime/agent.h"
#include "agent/runtime/cycle.h"
#include "agent/runtime/on_return.h"
#include "common/files.h"
#include "common/format.h"
#include "common/mutex.h"
#include "common/paths.h"
#include "common/self_path.h"
#include "common/strings.h"

namespace kestrin::agent {

namespace {

// What a failing child said last; the details are in the child's own log.
constexpr size_t kChildOutputTail = 512;

// The reader takes keys in any letter case, so these are recognised the same way.
const char* const kExcludedKeys[] = {"broker_agent", "agent_name_cmd", "udp_server", "cron_mode"};

bool excludedLine(std::string_view line) {
  const std::vector<std::string> words = Fields(line);
  if (words.empty()) return false;
  for (const char* key : kExcludedKeys) {
    if (EqualFold(words[0], key)) return true;
  }
  return false;
}

// The file behind a path (device and inode), to see two names of one file: the
// daemon's own configuration under a broker's name, or two broker names that one
// case-insensitive file system takes for the same file.
using fileIdentity = std::pair<dev_t, ino_t>;

std::optional<fileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fileIdentity{st.st_dev, st.st_ino};
}

std::string homeOf(const config::Config& cfg) { return paths::Dir(cfg.ConfPath); }

// The brokers that can run this cycle, in order: unsafe names, names whose file is
// the daemon's own configuration or an earlier broker's, and brokers whose child
// configuration cannot be made are skipped with a warning.
std::vector<std::string> preparedBrokers(Agent& agent, int64_t cycle, const config::Config& cfg) {
  Logger& log = agent.logger();
  const std::string home = homeOf(cfg);
  std::map<fileIdentity, std::string> taken;  // file -> broker name ("" for the daemon's own)
  if (auto own = identityOf(cfg.ConfPath)) taken[*own] = "";
  auto alreadyTaken = [&](const std::string& name, const std::string& child) {
    auto id = identityOf(child);
    if (!id) return false;
    auto it = taken.find(*id);
    if (it == taken.end()) return false;
    if (it->second.empty()) {
      log.Printf("warning: cycle %d broker %q skipped: its configuration file %s is the agent's own", cycle, name,
                 child);
    } else {
      log.Printf("warning: cycle %d broker %q skipped: its configuration file %s is the one of broker %q", cycle,
                 name, child, it->second);
    }
    return true;
  };

  std::vector<std::string> ready;
  for (const std::string& name : normalizedBrokerAgents(cfg.BrokerAgents)) {
    if (auto problem = brokerNameProblem(name)) {
      log.Printf("warning: cycle %d broker %q skipped: unsafe broker name (%s)", cycle, name, *problem);
      continue;
    }
    const std::string child = brokerConfPath(home, name);
    // Looked at before the file is touched: a legacy-looking daemon configuration
    // must not be "upgraded" under a broker's name.
    if (alreadyTaken(name, child)) continue;
    if (Status st = ensureBrokerConf(log, cfg.ConfPath, name, child); !st.ok()) {
      log.Printf("warning: cycle %d broker %q failed to prepare child config %s: %v", cycle, name, child, st.error());
      continue;
    }
    if (auto id = identityOf(child)) taken[*id] = name;
    ready.push_back(name);
  }
  return ready;
}

void runInProcess(Agent& agent, int64_t cycle, const std::string& home, const std::string& name) {
  if (Status st = agent.RunBroker(home, name, cycle); !st.ok()) {
    agent.logger().Printf("warning: cycle %d broker %q child run failed: %v", cycle, name, st.error());
  }
}

// The children of one cycle in parallel mode. A fixed set of watcher threads, one
// per slot, takes the brokers in order, each starting one child and waiting for it;
// so never more than `slots` children run at a time. Brokers whose child cannot be
// started are kept for an in-process run once the daemon's cycle is done.
class brokerChildren {
 public:
  brokerChildren(Agent& agent, int64_t cycle, std::string home, std::vector<std::string> names, int64_t slots)
      : agent_(agent),
        cycle_(cycle),
        home_(std::move(home)),
        command_(agent.brokerCommand ? agent.brokerCommand : brokerCommandFunc(selfBrokerCommand)),
        slots_(slots) {
    MutexLock lock(mu_);
    waiting_.assign(names.begin(), names.end());
  }
  ~brokerChildren() { joinWatchers(); }
  brokerChildren(const brokerChildren&) = delete;
  brokerChildren& operator=(const brokerChildren&) = delete;

  void start() {
    size_t wanted = 0;
    {
      MutexLock lock(mu_);
      wanted = std::min(static_cast<size_t>(slots_), waiting_.size());
    }
    for (size_t i = 0; i < wanted; ++i) {
      try {
        watchers_.emplace_back([this] { watch(); });
      } catch (const std::system_error& err) {
        // Fewer slots then; with none at all every broker runs in-process afterwards.
        agent_.logger().Printf("warning: cycle %d broker agents: only %d of %d child slots available (%s)", cycle_,
                               static_cast<int64_t>(watchers_.size()), static_cast<int64_t>(wanted), err.what());
        break;
      }
    }
  }

  // Waits for every child, then runs the brokers left over in-process.
  void finish() {
    joinWatchers();
    std::vector<std::string> leftOver;
    {
      MutexLock lock(mu_);
      leftOver = std::move(fallback_);
      // Brokers no watcher took (no thread could be started) run in-process too.
      leftOver.insert(leftOver.end(), waiting_.begin(), waiting_.end());
      waiting_.clear();
    }
    for (const std::string& name : leftOver) runInProcess(agent_, cycle_, home_, name);
  }

 private:
  std::optional<std::string> next() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (waiting_.empty()) return std::nullopt;
    std::string name = std::move(waiting_.front());
    waiting_.pop_front();
    return name;
  }

  void watch() {
    while (auto name = next()) runChild(*name);
  }

  void runChild(const std::string& name) EXCLUDES(mu_) {
    Logger& log = agent_.logger();
    auto keepForLater = [&](const Error& why) {
      log.Printf("warning: cycle %d broker %q could not start a child process (%v); it will run in-process after "
                 "the cycle",
                 cycle_, name, why);
      MutexLock lock(mu_);
      fallback_.push_back(name);
    };
    auto spec = command_(home_, name, cycle_);
    if (!spec.ok()) return keepForLater(spec.error());
    spec->capture = ProcessSpec::Capture::kCombined;
    spec->max_output_bytes = kChildOutputTail;
    spec->keep_last_output = true;
    // In the daemon's process group: stopping the service stops its brokers too.
    spec->new_process_group = false;
    auto ran = agent_.runner()->Run(*spec);
    if (!ran.ok()) return keepForLater(ran.error());
    if (!ran->Success()) {
      log.Printf("warning: cycle %d broker %q child run failed: %v: %s", cycle_, name, ran->Describe(),
                 TrimSpace(ran->output));
    }
  }

  void joinWatchers() {
    for (std::thread& t : watchers_) {
      if (t.joinable()) t.join();
    }
    watchers_.clear();
  }

  Agent& agent_;
  const int64_t cycle_;
  const std::string home_;
  const brokerCommandFunc command_;
  const int64_t slots_;
  std::vector<std::thread> watchers_;  // the cycle thread's own

  Mutex mu_;
  std::deque<std::string> waiting_ GUARDED_BY(mu_);
  std::vector<std::string> fallback_ GUARDED_BY(mu_);
};

}  // namespace

std::vector<std::string> normalizedBrokerAgents(const std::vector<std::string>& names) {
  std::vector<std::string> list;
  std::set<std::string> seen;
  for (const std::string& raw : names) {
    std::string name(TrimSpace(raw));
    if (name.empty() || !seen.insert(name).second) continue;
    list.push_back(std::move(name));
  }
  return list;
}

std::optional<std::string> brokerNameProblem(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "not a file name";
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return "it holds a path separator";
  }
  if (name.find("..") != std::string_view::npos) return "it holds \"..\"";
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "it holds a control character";
  }
  if (std::string(name) + ".conf" == kConfigFileName) return "its configuration file would be the agent's own";
  return std::nullopt;
}

std::string brokerConfPath(const std::string& home, const std::string& name) {
  return paths::Join({home, name + ".conf"});
}

std::string brokerLogPath(const std::string& home, const std::string& name, const config::Config& parsed) {
  const std::string_view configured = TrimSpace(parsed.Logfile);
  if (configured.empty() || EqualFold(configured, "syslog")) return paths::Join({home, name + ".log"});
  return std::string(configured);
}

bool isLegacyBrokerConf(std::string_view bytes) {
  if (bytes.find(kBrokerMarker) != std::string_view::npos) return false;
  static const char* const kLeading[] = {"transfer_mode ", "interval ", "agent_threads ", "agent_name "};
  for (size_t i = 0; i < 4; ++i) {
    const size_t end = bytes.find('\n');
    // Fewer than four lines: not the reduced file.
    if (end == std::string_view::npos && i < 3) return false;
    if (!HasPrefix(TrimSpace(bytes.substr(0, end)), kLeading[i])) return false;
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
  }
  return true;
}

Status writeBrokerConf(const std::string& parentPath, const std::string& name, const std::string& childPath) {
  auto parent = readFileNoSymlink(parentPath);
  if (!parent.ok()) return Errorf("read parent config: %w", parent.error());
  static const RE2 agentNameLine(R"((?i)^\s*#*\s*agent_name\s+)");
  static const RE2 logfileLine(R"((?i)^\s*logfile\s+(.*))");

  std::string out;
  out.reserve(parent->size() + 64);
  std::string_view rest = *parent;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    if (excludedLine(line)) continue;
    const re2::StringPiece text(line.data(), line.size());
    std::string value;
    if (RE2::PartialMatch(text, agentNameLine)) {
      out += "agent_name " + name + "\n" + std::string(kBrokerMarker) + "\n";
    } else if (RE2::PartialMatch(text, logfileLine, &value) && !TrimSpace(value).empty()) {
      const std::string_view target = TrimSpace(value);
      if (EqualFold(target, "syslog")) {
        out += line;
      } else {
        out += "logfile " + paths::Join({paths::Dir(target), name + ".log"}) + "\n";
      }
    } else {
      out += line;
    }
  }
  // The home is trusted as configured, its links included (on macOS /etc is a link into
  // /private); a link at the file is refused.
  return atomicWriteFileNoSymlink(childPath, out, permissionsNoWiderThan(parentPath, 0644), paths::Dir(childPath));
}

Status ensureBrokerConf(Logger& logger, const std::string& parentPath, const std::string& name,
                        const std::string& childPath) {
  auto existing = readFileNoSymlink(childPath);
  if (existing.ok() && !isLegacyBrokerConf(*existing)) return OkStatus();
  if (!existing.ok() && !existing.error().Is(ErrorKind::kNotFound)) return existing.error();
  if (existing.ok()) {
    std::string backup = childPath + ".bak";
    if (PathExists(backup)) backup = Sprintf("%s.%d", backup, static_cast<int64_t>(::time(nullptr)));
    if (Status st = atomicWriteFileNoSymlink(backup, *existing, permissionsNoWiderThan(childPath, 0644),
                                             paths::Dir(backup));
        !st.ok()) {
      return Errorf("back up legacy broker config: %w", st.error());
    }
    logger.Printf("broker %q: reduced legacy configuration backed up as %s and replaced by a copy of the parent "
                  "configuration",
                  name, backup);
  }
  return writeBrokerConf(parentPath, name, childPath);
}

Result<config::Config> loadBrokerConfig(Agent& broker, const std::string& name, const std::string& childPath,
                                        int64_t cycle) {
  config::ParseOptions options;
  options.logger = &broker.logger();
  options.runner = broker.runner();
  auto parsed = config::Parse(childPath, options);
  if (!parsed.ok()) return parsed.error();
  config::Config cfg = config::normalizeConfigCompat(std::move(parsed.value()));
  cfg.AgentAlias = name;
  if (cfg.Debug != 1) {
    cfg = broker.checkRemoteConfig(cycle, cfg);
    cfg.AgentAlias = name;
  }
  cfg.BrokerAgents.clear();
  return config::normalizeConfigCompat(std::move(cfg));
}

Result<ProcessSpec> selfBrokerCommand(const std::string& home, const std::string& name, int64_t cycle) {
  ProcessSpec spec;
  spec.program = ExecutablePath();
  if (spec.program.empty()) return Error("cannot find executable path");
  spec.args = {"--broker", name, "--cycle", std::to_string(cycle), home};
  return spec;
}

std::function<void()> startParallelBrokerCycles(Agent& agent, int64_t cycle, const config::Config& cfg) {
  if (cfg.BrokerMaxParallel < 2) return [] {};
  std::vector<std::string> names = preparedBrokers(agent, cycle, cfg);
  if (names.empty()) return [] {};
  auto children =
      std::make_shared<brokerChildren>(agent, cycle, homeOf(cfg), std::move(names), cfg.BrokerMaxParallel);
  children->start();
  return [children] { children->finish(); };
}

void runBrokerCyclesInTurn(Agent& agent, int64_t cycle, const config::Config& cfg) {
  if (cfg.BrokerMaxParallel >= 2) return;
  const std::string home = homeOf(cfg);
  for (const std::string& name : preparedBrokers(agent, cycle, cfg)) runInProcess(agent, cycle, home, name);
}

Status Agent::RunBroker(const std::string& home, const std::string& name, int64_t cycle) {
  if (auto problem = brokerNameProblem(name)) return Errorf("broker %q: unsafe broker name (%s)", name, *problem);
  const std::string child = brokerConfPath(home, name);
  if (auto own = identityOf(paths::Join({home, kConfigFileName})); own && own == identityOf(child)) {
    return Errorf("broker %q: its configuration file %s is the agent's own", name, child);
  }
  exportKestrinHome(home);
  exportPluginPath(child);

  // This read only finds the log settings: it runs no name commands, stores no random
  // name and keeps its findings to itself; the full read below logs them to the
  // broker's own log.
  config::ParseReport quiet;
  config::ParseOptions options;
  options.logger = logger_.get();
  options.report = &quiet;
  options.store_random_name = false;
  options.run_name_commands = false;
  auto parsed = config::Parse(child, options);
  if (!parsed.ok()) return parsed.error();
  const std::string logPath = brokerLogPath(home, name, *parsed);
  const config::Config settled = config::normalizeConfigCompat(std::move(parsed.value()));

  if (Status made = MakeDirs(paths::Dir(logPath), 0755); !made.ok()) {
    return Errorf("create child log dir: %w", made.error());
  }
  // The broker's log rotates by its own logsize and logrotate, like the daemon's.
  auto writer = newAgentLogWriter(logPath, settled.Logsize, settled.Logrotate, dialer(), diagnostics_);
  if (!writer.ok()) return Errorf("open child log file: %w", writer.error());
  std::shared_ptr<agentLogWriter> file = *writer;
  onReturn closeLog([file] { (void)file->Close(); });

  // The broker's own agent object, with its own log and module state; its programs
  // start through this agent's runner, so they run as kestrin_user like the daemon's.
  Agent broker(std::make_shared<Logger>(file), runner(), env(), users(), dialer());
  broker.setDiagnosticsSink(diagnostics_);
  Logger& log = broker.logger();
  log.Printf("broker_agent child starting: %s", name);
  auto cfg = loadBrokerConfig(broker, name, child, cycle);
  if (!cfg.ok()) {
    log.Printf("warning: broker_agent child config failed: %v", cfg.error());
    return cfg.error();
  }
  auto ran = runCycle(broker, cycle, std::move(cfg.value()));
  if (!ran.ok()) {
    log.Printf("warning: broker_agent child cycle failed: %v", ran.error());
    return ran.error();
  }
  log.Printf("broker_agent child completed: %s", name);
  return OkStatus();
}

}  // namespace kestrin::agent
