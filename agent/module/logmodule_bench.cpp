// Scanning a large log file with a case-insensitive filter, from the start each
// time. The file and the filter come from LOGSCAN_FILE and LOGSCAN_PATTERN
// (bench/logscan.sh makes the file and compares with grep -ci).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agent/module/logmodule.h"

namespace {

using namespace kestrin::agent::module;

void BM_ScanLogFile(benchmark::State& state, const char* type) {
  const char* file = std::getenv("LOGSCAN_FILE");
  const char* pattern = std::getenv("LOGSCAN_PATTERN");
  if (file == nullptr) {
    state.SkipWithError("LOGSCAN_FILE is not set");
    return;
  }
  kestrin::agent::config::ModuleConfig mod;
  mod.Name = "logscan";
  mod.Type = type;
  mod.LogFile = file;
  mod.LogFilter = pattern != nullptr ? pattern : "error";
  mod.Temporal = "/tmp";
  std::string data;
  for (auto _ : state) {
    unlink(logIdxPath(mod).c_str());
    ModuleResult result;
    auto st = executeLoggerModule(Context(), mod, result);
    if (!st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    data = result.Data;
  }
  unlink(logIdxPath(mod).c_str());
  state.SetLabel("matches " + data);
}
BENCHMARK_CAPTURE(BM_ScanLogFile, count, "generic_data")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
