#include "agent/module/exec_context.h"

#include <algorithm>

namespace kestrin::agent::module {

Context::Context() : Context(nullptr, nullptr) {}

Context::Context(std::shared_ptr<CommandRunner> runner, std::shared_ptr<AgentState> state)
    : runner_(runner ? std::move(runner) : std::make_shared<osCommandRunner>()),
      state_(state ? std::move(state) : std::make_shared<AgentState>()) {}

bool Context::Canceled() const {
  for (const auto& flag : cancel_flags_) {
    if (flag->load(std::memory_order_acquire)) return true;
  }
  return deadline_.has_value() && kestrin::AwakeClock::now() >= *deadline_;
}

kestrin::Error Context::Err() const {
  for (const auto& flag : cancel_flags_) {
    if (flag->load(std::memory_order_acquire)) {
      return kestrin::Error("context canceled", kestrin::ErrorKind::kCanceled);
    }
  }
  return kestrin::Error("context deadline exceeded", kestrin::ErrorKind::kTimeout);
}

Context WithDebugLogger(const Context& parent, bool enabled, std::function<void(std::string_view)> log) {
  Context child = parent;
  child.debug_ = std::make_shared<const debugLoggerContextValue>(debugLoggerContextValue{enabled, std::move(log)});
  return child;
}

Context WithTimeout(const Context& parent, std::chrono::milliseconds timeout) {
  Context child = parent;
  auto deadline = kestrin::AwakeClock::now() + timeout;
  if (!child.deadline_ || deadline < *child.deadline_) child.deadline_ = deadline;
  return child;
}

CancelableContext WithCancel(const Context& parent) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Context child = parent;
  child.cancel_flags_.push_back(flag);
  return CancelableContext{std::move(child), [flag] { flag->store(true, std::memory_order_release); }};
}

Context WithoutStateFiles(const Context& parent) {
  Context child = parent;
  child.writes_state_files_ = false;
  return child;
}

kestrin::Status BindProcessToContext(const Context& ctx, kestrin::ProcessSpec& spec) {
  if (ctx.Canceled()) return ctx.Err();
  auto deadline = ctx.Deadline();
  if (!deadline) return kestrin::OkStatus();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - kestrin::AwakeClock::now());
  // Round up so that a deadline a fraction of a millisecond away still limits the run.
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  if (spec.timeout.count() == 0 || left < spec.timeout) spec.timeout = left;
  return kestrin::OkStatus();
}

kestrin::Error ProcessFailure(const kestrin::ProcessResult& run) {
  auto kind = run.outcome == kestrin::ProcessResult::Outcome::kTimedOut ? kestrin::ErrorKind::kTimeout
                                                                          : kestrin::ErrorKind::kUnknown;
  return kestrin::Error(run.Describe(), kind);
}

}  // namespace kestrin::agent::module
