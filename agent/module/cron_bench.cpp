// The next-run search over a whole year for crontabs that match rarely or never.
#include <benchmark/benchmark.h>

#include <chrono>

#include "agent/module/cron.h"

namespace {

void BM_NextCronNeverMatches(benchmark::State& state) {
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrin::agent::module::NextCronIntervalSecs("0 0 31 2 *", now));
  }
}
BENCHMARK(BM_NextCronNeverMatches)->Unit(benchmark::kMicrosecond);

void BM_NextCronWeekdayMorning(benchmark::State& state) {
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrin::agent::module::NextCronIntervalSecs("0 9 * * 1-5", now));
  }
}
BENCHMARK(BM_NextCronWeekdayMorning)->Unit(benchmark::kMicrosecond);

void BM_MatchesCron(benchmark::State& state) {
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrin::agent::module::matchesCron("0-30 22-2 * 1-6 5-7", now));
  }
}
BENCHMARK(BM_MatchesCron);

}  // namespace
