// The built-in probes as the executor runs them: their tools start through the
// context's runner, with the agent's environment, under the context's deadline.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/module/exec_context.h"
#include "agent/probes/probes.h"
#include "common/error.h"

namespace kestrin::agent::module {

// Runs a tool directly (no shell), found through the agent's PATH, with the
// agent's environment; its whole standard output when it exits with status 0.
kestrin::Result<std::string> runSystemTool(const Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args);

class BuiltinProbes {
 public:
  // `fallback` stands in for top and vm_stat/sysctl when they cannot give the
  // macOS reading; null means the tools' failures are errors.
  explicit BuiltinProbes(std::shared_ptr<probes::MetricsFallback> fallback = probes::systemMetricsFallback());

  // Measures the module's probe (mod.Probe(), the one its Builtin names); the value is empty when the probe has
  // nothing to report (no matching process, a total of 0).
  kestrin::Result<std::string> executeBuiltin(const Context& ctx, const config::ModuleConfig& mod);

 private:
  std::shared_ptr<probes::MetricsFallback> fallback_;
};

// The probes of this system (with its fallback readings).
kestrin::Result<std::string> executeBuiltin(const Context& ctx, const config::ModuleConfig& mod);

}  // namespace kestrin::agent::module
