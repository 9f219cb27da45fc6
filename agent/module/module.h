// The module executor: decides whether a module is due in a cycle, runs it (a
// shell command, a plugin, a built-in probe or a log-file scan), applies its
// conditions and produces its ModuleResult. Execute is safe to call from several
// worker threads at once; the run state it keeps lives in the context's store.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/module/exec_context.h"
#include "common/error.h"

namespace kestrin::agent::module {

// The outcome of one module in one cycle: the definition it ran from, and what the
// run produced. Only results with Executed set reach the data document.
struct ModuleResult {
  // The module's definition, shared and never changed.
  std::shared_ptr<const config::ModuleConfig> Module;

  std::string Data;              // the value (command, built-in and log-count modules)
  std::string RawXML;            // the whole standard output of a plugin module
  bool RawPluginOutput = false;  // RawXML holds plugin output, copied verbatim

  bool IsLogModule = false;  // a log-file module of type "log"
  std::string LogModuleXML;  // its ready log_module fragment

  bool Executed = false;  // ran in this cycle and produced a value
  std::chrono::system_clock::time_point Timestamp;  // the cycle time given to Execute

  std::vector<std::string> Warnings;     // texts for the agent log, in order
  std::vector<std::string> PostActions;  // commands of the matched module_condition entries

  const config::ModuleConfig& module() const { return *Module; }
};

// What Execute hands back: the result, and the error of a failed run. A failed
// run still carries the warnings gathered before the failure.
struct Execution {
  ModuleResult result;
  kestrin::Status status;

  bool ok() const { return status.ok(); }
};

// Runs one module for the cycle that started at `now` (wall clock). `cycle` is
// accepted for the caller's bookkeeping and not used. A module that is not due,
// is held back by cron, preconditions or intensive conditions, or printed a blank
// value yields a result with Executed false and no error.
Execution Execute(const Context& ctx, std::shared_ptr<const config::ModuleConfig> mod, int64_t cycle,
                  std::chrono::system_clock::time_point now);
// The same for a definition of the caller's, which the result keeps a copy of.
Execution Execute(const Context& ctx, config::ModuleConfig mod, int64_t cycle,
                  std::chrono::system_clock::time_point now);

// Name, else "exec:"+Exec, else "plugin:"+Plugin, else "builtin:"+Builtin+":"+BuiltinArg.
std::string moduleStateKey(const config::ModuleConfig& mod);

// The stored state of `key` in `table`, or a fresh one (stored at once) whose counter
// makes the module due in its first cycle unless its timestamp file says otherwise.
// A timestamp file that is there but not usable adds a warning to `warnings`.
runtimeModuleState loadOrInitModuleState(ModuleStateTable& table, const std::string& key,
                                         std::chrono::system_clock::time_point now,
                                         const config::ModuleConfig& mod,
                                         std::vector<std::string>* warnings = nullptr);

// The run period in cycles: IntensiveIntervalCycles, else Interval, else 1.
int64_t moduleRunPeriod(const config::ModuleConfig& mod);

// Longest state file (timestamp or log index) that is read; they hold a few numbers.
inline constexpr size_t kMaxStateFileBytes = 4096;

// Unix seconds stored in a timestamp file; nullopt when it is missing or garbled. A
// file that is not a regular file of at most kMaxStateFileBytes (a link, a FIFO, a
// device, a huge file) or cannot be read counts the same; `problem` then says why.
std::optional<int64_t> readModuleTimestamp(const std::string& path, std::string* problem = nullptr);
// Writes the seconds (decimal, no line end, mode 0644), creating the directory.
kestrin::Status saveModuleTimestamp(const std::string& path, int64_t seconds);

// `sh -c Exec`: the first output line, trimmed.
kestrin::Result<std::string> executeCommandFirstLine(const Context& ctx,
                                                     const config::ModuleConfig& mod);
// `sh -c Plugin`: the whole standard output, unchanged.
kestrin::Result<std::string> executePlugin(const Context& ctx, const config::ModuleConfig& mod);
// `sh -c command` for preconditions: the first output line, trimmed; errors unwrapped.
kestrin::Result<std::string> executeRawCommandFirstLine(const Context& ctx,
                                                        const std::string& command,
                                                        const std::string& conf_dir);


}  // namespace kestrin::agent::module
