// Crontabs of any text: matching and the next-run search must never crash, and a
// next run that is found must match.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "agent/module/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace m = kestrin::agent::module;
  int64_t seconds = 1'800'000'000;
  if (size >= 4) {
    uint32_t delta;
    std::memcpy(&delta, data, 4);
    seconds += delta;
    data += 4;
    size -= 4;
  }
  std::string_view spec(reinterpret_cast<const char*>(data), size);
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  auto matched = m::matchesCron(spec, t);
  int64_t next = m::NextCronIntervalSecs(spec, t);
  if (next >= 0) {
    auto at = m::matchesCron(spec, t + std::chrono::seconds(next));
    if (!matched.ok() || !at.ok() || !*at) std::abort();
  }
  for (std::string_view name : {"minute", "wday"}) (void)m::matchCronField(spec, 5, 0, 7, name);
  return 0;
}
