// The execution context of one module run: cancellation, an optional deadline,
// the debug logger of the cycle, and what the agent owns for its modules (its
// command runner and its state store). Contexts are small values; derived contexts
// share the cancellation state, the runner and the store of their parent.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/module/state.h"
#include "agent/process/command_runner.h"
#include "common/clocks.h"
#include "common/error.h"
#include "common/format.h"
#include "common/process.h"

namespace kestrin::agent::module {

// The debug sink carried by a context: lines are written only when `enabled`
// is set and `log` is present.
struct debugLoggerContextValue {
  bool enabled = false;
  std::function<void(std::string_view line)> log;
};

class Context {
 public:
  // A context that is never canceled, has no deadline and no debug logger, starts
  // real processes and has a state store of its own (shared by its copies).
  Context();
  // The agent's context: programs start through `runner`, module state lives in
  // `state` (null: a fresh one).
  Context(std::shared_ptr<CommandRunner> runner, std::shared_ptr<AgentState> state);

  // True once the context (or one of its parents) was canceled or its deadline passed.
  bool Canceled() const;
  // The earliest deadline along the chain, if any.
  // On the clock of the time awake (see AwakeClock).
  std::optional<kestrin::AwakeClock::time_point> Deadline() const { return deadline_; }
  // The debug logger attached under the debug-logger key; null when none.
  const debugLoggerContextValue* DebugLogger() const { return debug_.get(); }
  // Every program of the run is started through this runner.
  CommandRunner& Runner() const { return *runner_; }
  // The run-state table and the environment of the agent.
  AgentState& State() const { return *state_; }
  // False for a dry run: module runs then leave nothing on disk (no timestamp
  // files, no log-module index files), while what such files hold still counts.
  bool WritesStateFiles() const { return writes_state_files_; }

  // Why the context is done: "context canceled" (kCanceled) or
  // "context deadline exceeded" (kTimeout). Only meaningful when Canceled().
  kestrin::Error Err() const;

 private:
  friend Context WithDebugLogger(const Context& parent, bool enabled,
                                 std::function<void(std::string_view)> log);
  friend Context WithTimeout(const Context& parent, std::chrono::milliseconds timeout);
  friend struct CancelableContext WithCancel(const Context& parent);
  friend Context WithoutStateFiles(const Context& parent);

  std::vector<std::shared_ptr<const std::atomic<bool>>> cancel_flags_;
  std::optional<kestrin::AwakeClock::time_point> deadline_;
  std::shared_ptr<const debugLoggerContextValue> debug_;
  std::shared_ptr<CommandRunner> runner_;
  std::shared_ptr<AgentState> state_;
  bool writes_state_files_ = true;
};

// A context whose module runs write no state files (a dry run).
Context WithoutStateFiles(const Context& parent);

// Attaches the debug logger; the cycle passes enabled = (debug == 1) and the
// agent log's Print as `log`.
Context WithDebugLogger(const Context& parent, bool enabled,
                        std::function<void(std::string_view)> log);

// A context whose deadline is `timeout` from now (or the parent's, when earlier).
// Programs started under it are killed with their whole process group at the deadline.
Context WithTimeout(const Context& parent, std::chrono::milliseconds timeout);

struct CancelableContext {
  Context ctx;
  std::function<void()> cancel;  // safe to call more than once, from any thread
};
// A context canceled by calling `cancel`. Programs already running are not
// interrupted; nothing new is started under a canceled context.
CancelableContext WithCancel(const Context& parent);

// Writes a formatted debug line when the context carries an enabled debug logger.
template <typename... Args>
void debugLogf(const Context& ctx, kestrin::CheckedFormat<Args...> fmt, const Args&... args) {
  const debugLoggerContextValue* debug = ctx.DebugLogger();
  if (debug == nullptr || !debug->enabled || !debug->log) return;
  debug->log(kestrin::Sprintf(fmt, args...));
}

// Prepares `spec` to run under `ctx`: its time limit becomes what is left until
// the context's deadline (kept when shorter). Returns the context's error when it
// is already done, so nothing is started.
kestrin::Status BindProcessToContext(const Context& ctx, kestrin::ProcessSpec& spec);

// The error of a run that did not succeed: its description, of kind kTimeout
// when it was killed at its deadline.
kestrin::Error ProcessFailure(const kestrin::ProcessResult& run);

}  // namespace kestrin::agent::module
