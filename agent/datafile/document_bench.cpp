// Building the data document of a large cycle: 10,000 module results.
#include <benchmark/benchmark.h>

#include "agent/datafile/document.h"

namespace kestrin::agent {
namespace {

class QuietHostFacts : public HostFacts {
 public:
  std::string OSVersion() override { return "macOS 14.4.1"; }
  std::string Timezone() override { return "Europe/Madrid"; }
  std::optional<int64_t> StartupTimestamp(int64_t now) override { return now - 3600; }
  std::string Address(const config::Config&) override { return ""; }
  GISPosition GIS(const config::Config&) override { return {}; }
  std::string RCKey(const config::Config&) override { return ""; }
};

void BM_BuildDocument10k(benchmark::State& state) {
  std::vector<module::ModuleResult> results;
  results.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    auto m = std::make_shared<config::ModuleConfig>();
    m->Name = "module_" + std::to_string(i);
    m->Description = "a check with <markup> & ]]> in it";
    m->Type = "generic_data";
    m->Interval = 1;
    m->Unit = "%";
    m->MinWarning = "80";
    m->MaxWarning = "90";
    module::ModuleResult r;
    r.Module = std::move(m);
    r.Data = std::to_string(i * 7);
    r.Executed = true;
    results.push_back(std::move(r));
  }
  config::Config cfg;
  cfg.AgentName = "bench";
  QuietHostFacts facts;
  auto now = std::chrono::system_clock::now();
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = buildXMLWithExtras(results, {}, {""}, now, cfg, facts);
    bytes = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildDocument10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrin::agent
