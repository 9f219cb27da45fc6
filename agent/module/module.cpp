#include "agent/module/module.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "agent/module/builtin.h"
#include "agent/module/condition.h"
#include "agent/module/cron.h"
#include "agent/module/logmodule.h"
#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/xml.h"

namespace kestrin::agent::module {
namespace {

// A command module's first line, with its line feed, must fit in this many bytes.
constexpr size_t kMaxFirstLineBytes = 64 * 1024;
// Plugin output beyond this is refused rather than cut, since a cut document
// would corrupt the data file it is copied into.
constexpr size_t kMaxPluginOutputBytes = 64 * 1024 * 1024;

bool isBlank(const std::string& s) { return kestrin::TrimSpace(s).empty(); }

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void appendAll(std::vector<std::string>& to, std::vector<std::string> from) {
  for (auto& s : from) to.push_back(std::move(s));
}

// The first line of captured output, without its line end, or an error when
// it does not fit the line limit.
kestrin::Result<std::string> firstOutputLine(const kestrin::ProcessResult& run) {
  const std::string& out = run.output;
  size_t nl = out.find('\n');
  bool too_long = nl == std::string::npos ? (out.size() >= kMaxFirstLineBytes || run.output_truncated)
                                          : nl >= kMaxFirstLineBytes;
  if (too_long) {
    return kestrin::ErrorfKind(kestrin::ErrorKind::kInvalidArgument, "first output line longer than %d bytes",
                               kMaxFirstLineBytes - 1);
  }
  std::string line = out.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::string(kestrin::TrimSpace(line));
}

kestrin::ProcessSpec shellSpec(const Context& ctx, const std::string& command, const std::string& conf_dir,
                              size_t max_output) {
  kestrin::ProcessSpec spec = kestrin::ShellCommand(command);
  spec.env = config::withPluginPath(ctx.State().environment.Snapshot(), conf_dir);
  spec.capture = kestrin::ProcessSpec::Capture::kStdout;
  spec.max_output_bytes = max_output;
  spec.new_process_group = true;  // a time-out then kills the command's children too
  return spec;
}

// Runs `sh -c command` for its first line. The steps fail in order: start,
// reading the first line, the exit status.
struct firstLineRun {
  enum class Step { kStart, kRead, kWait };
  Step failed_step = Step::kStart;
  kestrin::Result<std::string> line = std::string();
};
firstLineRun runFirstLine(const Context& ctx, const std::string& command, const std::string& conf_dir) {
  firstLineRun out;
  // The rest of the output is still read (and dropped) by the process runner, so
  // a chatty command never blocks on a full pipe.
  kestrin::ProcessSpec spec = shellSpec(ctx, command, conf_dir, kMaxFirstLineBytes);
  if (auto bound = BindProcessToContext(ctx, spec); !bound.ok()) {
    out.line = bound.error();
    return out;
  }
  auto run = ctx.Runner().Run(spec);
  if (!run.ok()) {
    out.line = run.error();
    return out;
  }
  auto line = firstOutputLine(*run);
  if (!line.ok()) {
    out.failed_step = firstLineRun::Step::kRead;
    out.line = line.error();
    return out;
  }
  if (!run->Success()) {
    out.failed_step = firstLineRun::Step::kWait;
    out.line = ProcessFailure(*run);
    return out;
  }
  out.line = std::move(line);
  return out;
}

}  // namespace

std::string moduleStateKey(const config::ModuleConfig& mod) {
  if (!isBlank(mod.Name)) return mod.Name;
  if (!isBlank(mod.Exec)) return "exec:" + mod.Exec;
  if (!isBlank(mod.Plugin)) return "plugin:" + mod.Plugin;
  return "builtin:" + mod.Builtin + ":" + mod.BuiltinArg;
}

int64_t moduleRunPeriod(const config::ModuleConfig& mod) {
  if (mod.IntensiveIntervalCycles > 0) return mod.IntensiveIntervalCycles;
  if (mod.Interval > 0) return mod.Interval;
  return 1;
}

runtimeModuleState loadOrInitModuleState(ModuleStateTable& table, const std::string& key,
                                         std::chrono::system_clock::time_point now,
                                         const config::ModuleConfig& mod,
                                         std::vector<std::string>* warnings) {
  if (auto stored = table.Find(key); stored && stored->Initialized) return *stored;

  // Built outside the lock: reading the timestamp file is file-system work.
  runtimeModuleState state;
  std::optional<int64_t> last_run;
  if (!mod.TimestampFile.empty()) {
    std::string problem;
    last_run = readModuleTimestamp(mod.TimestampFile, &problem);
    if (!problem.empty() && warnings != nullptr) {
      warnings->push_back(kestrin::Sprintf("module %q timestamp file not used, counted as no earlier run: %s",
                                           mod.Name, problem));
    }
  }
  if (!last_run) {
    state.Counter = mod.Interval == 0 ? 1 : moduleRunPeriod(mod);
  } else if (mod.Interval == 0) {
    state.Counter = 0;  // a run-once module that already ran never runs again
  } else {
    double step = mod.GlobalIntervalSec > 0 ? static_cast<double>(mod.GlobalIntervalSec) : 1.0;
    double elapsed_cycles = std::floor(static_cast<double>(unixSeconds(now) - *last_run) / step);
    state.Counter = elapsed_cycles > 0 ? static_cast<int64_t>(elapsed_cycles) : 0;
  }
  state.IntensiveMatch = false;
  state.IntensiveStamp = 0;
  state.Initialized = true;
  table.Save(key, state);
  return state;
}

std::optional<int64_t> readModuleTimestamp(const std::string& path, std::string* problem) {
  auto text = kestrin::ReadRegularFile(path, kMaxStateFileBytes);
  if (!text.ok()) {
    if (problem != nullptr && !text.error().Is(kestrin::ErrorKind::kNotFound)) *problem = text.error().message();
    return std::nullopt;
  }
  auto seconds = kestrin::ParseInt(kestrin::TrimSpace(*text), 10);
  if (!seconds.ok()) return std::nullopt;
  return *seconds;
}

kestrin::Status saveModuleTimestamp(const std::string& path, int64_t seconds) {
  if (auto made = kestrin::MakeDirs(kestrin::paths::Dir(path), 0755); !made.ok()) return made;
  kestrin::AtomicWriteOptions options;
  options.mode = 0644;
  return kestrin::AtomicWriteFile(path, std::to_string(seconds), options);
}


kestrin::Result<std::string> executeCommandFirstLine(const Context& ctx, const config::ModuleConfig& mod) {
  if (mod.TimeoutSec > 0) {
    debugLogf(ctx, "Executing module %s (%s) with timeout: %ds", mod.Name, mod.Exec, mod.TimeoutSec);
  } else {
    debugLogf(ctx, "Executing module %s (%s)", mod.Name, mod.Exec);
  }
  firstLineRun run = runFirstLine(ctx, mod.Exec, mod.ConfDir);
  if (run.line.ok()) return std::move(run.line);
  switch (run.failed_step) {
    case firstLineRun::Step::kStart:
      return kestrin::Errorf("module %q start: %w", mod.Name, run.line.error());
    case firstLineRun::Step::kRead:
      return kestrin::Errorf("module %q read output: %w", mod.Name, run.line.error());
    case firstLineRun::Step::kWait:
      break;
  }
  return kestrin::Errorf("module %q wait: %w", mod.Name, run.line.error());
}

kestrin::Result<std::string> executeRawCommandFirstLine(const Context& ctx, const std::string& command,
                                                        const std::string& conf_dir) {
  return runFirstLine(ctx, command, conf_dir).line;
}

kestrin::Result<std::string> executePlugin(const Context& ctx, const config::ModuleConfig& mod) {
  if (mod.TimeoutSec > 0) {
    debugLogf(ctx, "Executing plugin: (%s) with timeout: %ds", mod.Plugin, mod.TimeoutSec);
  } else {
    debugLogf(ctx, "Executing plugin: %s", mod.Plugin);
  }
  kestrin::ProcessSpec spec = shellSpec(ctx, mod.Plugin, mod.ConfDir, kMaxPluginOutputBytes);
  if (auto bound = BindProcessToContext(ctx, spec); !bound.ok()) {
    return kestrin::Errorf("module %q wait: %w", mod.Name, bound.error());
  }
  auto run = ctx.Runner().Run(spec);
  if (!run.ok()) return kestrin::Errorf("module %q wait: %w", mod.Name, run.error());
  if (!run->Success()) return kestrin::Errorf("module %q wait: %w", mod.Name, ProcessFailure(*run));
  if (run->output_truncated) {
    return kestrin::Errorf("module %q read output: %w", mod.Name,
                           kestrin::Errorf("plugin output longer than %d bytes", kMaxPluginOutputBytes));
  }
  return std::move(run->output);
}

namespace {

// Whether the module runs in this cycle: its run period is up, cron allows it and
// its preconditions hold. Warnings of cron and the preconditions go into `result`.
// Held back by cron or preconditions, the counter stays where it is, so the module
// runs in the first cycle that allows it; a due module's counter starts again at 0.
bool isDue(const Context& ctx, const config::ModuleConfig& mod, const std::string& key,
           std::chrono::system_clock::time_point now, ModuleResult& result) {
  ModuleStateTable& states = ctx.State().modules;
  runtimeModuleState state = loadOrInitModuleState(states, key, now, mod, &result.Warnings);
  bool due;
  if (mod.Interval != 0) {
    state.Counter++;
    due = state.Counter >= moduleRunPeriod(mod);
  } else {
    due = state.Counter != 0;
  }
  states.Save(key, state);
  if (!due) return false;

  auto cron = matchesCron(mod.CronSpec, now);
  if (!cron.ok()) {
    result.Warnings.push_back(kestrin::Sprintf("module %q invalid module_crontab %q: %v (fallback: always runnable)",
                                               mod.Name, mod.CronSpec, cron.error()));
  } else if (!*cron) {
    return false;
  }

  preconditionOutcome preconditions = evaluatePreconditions(ctx, mod);
  appendAll(result.Warnings, std::move(preconditions.warnings));
  if (!preconditions.ok) return false;

  state.Counter = 0;
  states.Save(key, state);
  return true;
}

// Runs the module's command, plugin or built-in probe under its time-out: its output.
kestrin::Result<std::string> runModule(const Context& ctx, const config::ModuleConfig& mod) {
  Context run_ctx = mod.TimeoutSec > 0 ? WithTimeout(ctx, std::chrono::seconds(mod.TimeoutSec)) : ctx;
  if (!isBlank(mod.Exec)) return executeCommandFirstLine(run_ctx, mod);
  if (!isBlank(mod.Plugin)) return executePlugin(run_ctx, mod);
  return executeBuiltin(run_ctx, mod);
}

// Whether an intensive module reports `output` in this cycle: when its intensive
// state flipped, and otherwise once per normal interval. Keeps the state up to date.
bool passesIntensiveChecks(const Context& ctx, const config::ModuleConfig& mod, const std::string& key,
                           const std::string& output, std::chrono::system_clock::time_point now,
                           ModuleResult& result) {
  intensiveOutcome intensive = evaluateIntensiveConditions(output, mod);
  appendAll(result.Warnings, std::move(intensive.warnings));
  int64_t normal_interval = mod.Interval * mod.GlobalIntervalSec;
  if (normal_interval <= 0) normal_interval = mod.GlobalIntervalSec;
  if (normal_interval <= 0) normal_interval = 1;

  ModuleStateTable& states = ctx.State().modules;
  runtimeModuleState current = loadOrInitModuleState(states, key, now, mod);
  const int64_t now_sec = unixSeconds(now);
  const bool within_interval = now_sec < current.IntensiveStamp + normal_interval;
  runtimeModuleState next = current;
  next.Counter = 0;
  next.IntensiveMatch = intensive.match;
  if (intensive.match == current.IntensiveMatch && within_interval) {
    states.Save(key, next);
    return false;
  }
  if (!within_interval) next.IntensiveStamp = now_sec;
  states.Save(key, next);
  return true;
}

}  // namespace

Execution Execute(const Context& ctx, config::ModuleConfig mod, int64_t cycle,
                  std::chrono::system_clock::time_point now) {
  return Execute(ctx, std::make_shared<const config::ModuleConfig>(std::move(mod)), cycle, now);
}

Execution Execute(const Context& ctx, std::shared_ptr<const config::ModuleConfig> definition, int64_t /*cycle*/,
                  std::chrono::system_clock::time_point now) {
  Execution execution;
  ModuleResult& result = execution.result;
  result.Module = std::move(definition);
  result.Timestamp = now;
  const config::ModuleConfig& mod = result.module();

  const std::string key = moduleStateKey(mod);
  if (!isDue(ctx, mod, key, now, result)) return execution;

  if (mod.Builtin == config::kLogModuleBuiltin && isBlank(mod.Exec) && isBlank(mod.Plugin)) {
    // Log scans keep their read position in index files; they run without
    // time-out and without conditions.
    if (auto status = executeLoggerModule(ctx, mod, result); !status.ok()) execution.status = status;
    return execution;
  }

  kestrin::Result<std::string> output = runModule(ctx, mod);
  if (!output.ok()) {
    execution.status = output.error();
    return execution;
  }
  if (kestrin::TrimSpace(*output).empty()) return execution;

  conditionOutcome conditions = evaluateConditions(*output, mod);
  appendAll(result.Warnings, std::move(conditions.warnings));
  appendAll(result.PostActions, std::move(conditions.actions));

  if (!mod.IntensiveConditions.empty() && !passesIntensiveChecks(ctx, mod, key, *output, now, result)) {
    return execution;
  }

  if (!isBlank(mod.Plugin)) {
    // The fragment is copied as printed; a byte that no XML document may hold makes
    // the server drop the whole data file, so the log names the plugin that did it.
    if (size_t at = kestrin::FindForbiddenXMLControl(*output); at != std::string::npos) {
      result.Warnings.push_back(kestrin::Sprintf(
          "module %q plugin output holds the control byte 0x%02x at offset %d, which XML forbids; "
          "it is copied as printed, so the data file will not be well-formed",
          mod.Name, static_cast<unsigned char>((*output)[at]), at));
    }
    result.RawXML = std::move(*output);
    result.RawPluginOutput = true;
  } else {
    result.Data = std::move(*output);
  }
  result.Executed = true;

  if (!isBlank(mod.Save) && !result.Data.empty()) {
    // A variable that cannot be set leaves the environment as it was.
    (void)ctx.State().environment.Set(std::string(kestrin::TrimSpace(mod.Save)), result.Data);
  }
  if (!mod.TimestampFile.empty() && ctx.WritesStateFiles()) {
    (void)saveModuleTimestamp(mod.TimestampFile, unixSeconds(now));
  }
  return execution;
}

}  // namespace kestrin::agent::module
