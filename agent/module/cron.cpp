#include "agent/module/cron.h"

#include <time.h>

#include <string>

#include "common/format.h"
#include "common/strings.h"

namespace kestrin::agent::module {
namespace {

struct cronField {
  std::string_view name;
  int min, max;
};
constexpr cronField kFields[5] = {
    {"minute", 0, 59}, {"hour", 0, 23}, {"mday", 1, 31}, {"month", 1, 12}, {"wday", 0, 7}};

bool isWeekday(std::string_view name) { return name == "wday"; }

// The values a field allows, as bits (bit v for value v); Sunday is bit 0 in wday.
kestrin::Result<uint64_t> parseFieldMask(std::string_view field, int min, int max,
                                         std::string_view name) {
  std::string_view f = TrimSpace(field);
  uint64_t all = 0;
  for (int v = min; v <= max; ++v) all |= uint64_t{1} << v;
  if (isWeekday(name)) all &= 0x7f;
  if (f == "*") return all;

  auto fold = [&](int v) { return isWeekday(name) && v == 7 ? 0 : v; };
  if (f.find('-') == std::string_view::npos) {
    auto n = parseCronNumber(f, min, max, name);
    if (!n.ok()) return n.error();
    return uint64_t{1} << fold(*n);
  }
  std::vector<std::string> parts = Split(f, "-");
  if (parts.size() != 2) return Errorf("invalid %s range %q", name, f);
  auto first = parseCronNumber(parts[0], min, max, name);
  if (!first.ok()) return first.error();
  auto last = parseCronNumber(parts[1], min, max, name);
  if (!last.ok()) return last.error();
  // "0-7" names the whole week, although both ends fold to Sunday.
  if (isWeekday(name) && *first == 0 && *last == 7) return all;
  int a = fold(*first), b = fold(*last);
  uint64_t mask = 0;
  for (int v = min; v <= max; ++v) {
    bool in = a <= b ? (v >= a && v <= b) : (v >= a || v <= b);  // b < a wraps around
    if (in) mask |= uint64_t{1} << fold(v);
  }
  return mask;
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool localTime(int64_t unix_seconds, std::tm& out) {
  time_t t = static_cast<time_t>(unix_seconds);
  return localtime_r(&t, &out) != nullptr;
}

}  // namespace

kestrin::Result<int> parseCronNumber(std::string_view text, int min, int max,
                                     std::string_view name) {
  auto n = Atoi(TrimSpace(text));
  if (!n.ok()) return Errorf("invalid %s value %q", name, text);
  if (*n < min || *n > max) return Errorf("%s value %d out of range [%d,%d]", name, *n, min, max);
  return static_cast<int>(*n);
}

kestrin::Result<bool> matchCronField(std::string_view field, int value, int min, int max,
                                     std::string_view name) {
  auto mask = parseFieldMask(field, min, max, name);
  if (!mask.ok()) return mask.error();
  if (isWeekday(name) && value == 7) value = 0;
  if (value < 0 || value > 63) return false;
  return ((*mask >> value) & 1) != 0;
}

bool cronSchedule::MatchesDay(const std::tm& t) const {
  return t.tm_mday >= 1 && t.tm_mday <= 31 && mday[static_cast<size_t>(t.tm_mday)] &&
         t.tm_mon >= 0 && t.tm_mon <= 11 && month[static_cast<size_t>(t.tm_mon + 1)] &&
         t.tm_wday >= 0 && t.tm_wday <= 6 && wday[static_cast<size_t>(t.tm_wday)];
}

bool cronSchedule::Matches(const std::tm& t) const {
  return t.tm_min >= 0 && t.tm_min <= 59 && minute[static_cast<size_t>(t.tm_min)] &&
         t.tm_hour >= 0 && t.tm_hour <= 23 && hour[static_cast<size_t>(t.tm_hour)] &&
         MatchesDay(t);
}

kestrin::Result<cronSchedule> parseCronSchedule(std::string_view spec) {
  std::vector<std::string> fields = Fields(spec);
  if (fields.size() != 5) return Errorf("expected 5 fields, got %d", fields.size());
  uint64_t masks[5];
  for (size_t i = 0; i < 5; ++i) {
    auto mask = parseFieldMask(fields[i], kFields[i].min, kFields[i].max, kFields[i].name);
    if (!mask.ok()) return mask.error();
    masks[i] = *mask;
  }
  cronSchedule s;
  s.minute = std::bitset<60>(masks[0]);
  s.hour = std::bitset<24>(masks[1]);
  s.mday = std::bitset<32>(masks[2]);
  s.month = std::bitset<13>(masks[3]);
  s.wday = std::bitset<7>(masks[4]);
  return s;
}

kestrin::Result<bool> matchesCron(std::string_view spec, const std::tm& local) {
  if (TrimSpace(spec).empty()) return true;
  auto schedule = parseCronSchedule(spec);
  if (!schedule.ok()) return schedule.error();
  return schedule->Matches(local);
}

kestrin::Result<bool> matchesCron(std::string_view spec, std::chrono::system_clock::time_point t) {
  if (TrimSpace(spec).empty()) return true;
  auto schedule = parseCronSchedule(spec);
  if (!schedule.ok()) return schedule.error();
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm local{};
  if (!localTime(secs, local)) return Errorf("local time of %d out of range", secs);
  return schedule->Matches(local);
}

int64_t NextCronIntervalSecs(std::string_view spec, std::chrono::system_clock::time_point t) {
  if (TrimSpace(spec).empty()) return -1;
  auto parsed = parseCronSchedule(spec);
  if (!parsed.ok()) return -1;
  const cronSchedule& schedule = *parsed;

  using std::chrono::nanoseconds;
  const int64_t t_ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  constexpr int64_t kNsPerSec = 1'000'000'000;
  const int64_t t_sec = floorDiv(t_ns, kNsPerSec);
  const int64_t t_fraction_ns = t_ns - t_sec * kNsPerSec;
  // Candidates are whole minutes after t, earlier than t + 366 days.
  int64_t candidate = floorDiv(t_sec, 60) * 60 + 60;
  const int64_t window_ns = int64_t{366} * 24 * 3600 * kNsPerSec;
  auto nsAfterT = [&](int64_t c) { return (c - t_sec) * kNsPerSec - t_fraction_ns; };

  while (nsAfterT(candidate) < window_ns) {
    std::tm local{};
    if (!localTime(candidate, local)) return -1;
    if (schedule.Matches(local)) {
      int64_t diff_ns = nsAfterT(candidate);
      return diff_ns < 0 ? 0 : diff_ns / kNsPerSec;
    }
    // Skip the minutes that cannot match while the zone offset stays the same:
    // the rest of a rejected day, the rest of a rejected hour, or the minutes up
    // to the next allowed one in this hour.
    int64_t skip = 1;
    if (!schedule.MatchesDay(local)) {
      skip = 1440 - (local.tm_hour * 60 + local.tm_min);
    } else if (!schedule.hour[static_cast<size_t>(local.tm_hour)]) {
      skip = 60 - local.tm_min;
    } else {
      int m = local.tm_min + 1;
      while (m < 60 && !schedule.minute[static_cast<size_t>(m)]) ++m;
      skip = m - local.tm_min;
    }
    if (skip > 1) {
      // A change of the zone offset inside the skipped span (a daylight-saving
      // switch) would shift the local clock: walk that span minute by minute.
      std::tm last{};
      if (!localTime(candidate + (skip - 1) * 60, last) || last.tm_gmtoff != local.tm_gmtoff) {
        skip = 1;
      }
    }
    candidate += skip * 60;
  }
  return -1;
}

}  // namespace kestrin::agent::module
