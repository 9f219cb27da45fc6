#include "agent/module/builtin.h"

#include "common/process.h"

namespace kestrin::agent::module {

namespace {

// The tools of one probe run, started under the module's context.
class ContextTools : public probes::ProbeTools {
 public:
  ContextTools(const Context& ctx, probes::MetricsFallback* fallback) : ctx_(ctx), fallback_(fallback) {}

  kestrin::Result<std::string> RunTool(const std::string& program, const std::vector<std::string>& args) override {
    return runSystemTool(ctx_, program, args);
  }
  probes::MetricsFallback* Fallback() override { return fallback_; }

 private:
  const Context& ctx_;
  probes::MetricsFallback* fallback_;
};

}  // namespace

kestrin::Result<std::string> runSystemTool(const Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args) {
  // No limit of its own: the context's deadline bounds it.
  kestrin::ProcessSpec spec =
      kestrin::SystemToolSpec(program, args, ctx.State().environment.Snapshot(), std::chrono::milliseconds(0));
  if (auto bound = BindProcessToContext(ctx, spec); !bound.ok()) return bound.error();
  auto run = ctx.Runner().Run(spec);
  if (!run.ok()) return run.error();
  if (!run->Success()) return ProcessFailure(*run);
  return std::move(run->output);
}

BuiltinProbes::BuiltinProbes(std::shared_ptr<probes::MetricsFallback> fallback) : fallback_(std::move(fallback)) {}

kestrin::Result<std::string> BuiltinProbes::executeBuiltin(const Context& ctx, const config::ModuleConfig& mod) {
  ContextTools tools(ctx, fallback_.get());
  return probes::measureProbe(mod.Probe(), tools, mod.Name, mod.Builtin, mod.BuiltinArg);
}

kestrin::Result<std::string> executeBuiltin(const Context& ctx, const config::ModuleConfig& mod) {
  BuiltinProbes probes;
  return probes.executeBuiltin(ctx, mod);
}

}  // namespace kestrin::agent::module
