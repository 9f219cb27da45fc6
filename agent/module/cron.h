// The five-field crontab of module_crontab (minute hour mday month wday; each
// field "*", a number or a range "a-b" that may wrap around) and the time to its
// next matching minute.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "common/error.h"

namespace kestrin::agent::module {

// A crontab parsed once: the allowed values of each field as bits.
struct cronSchedule {
  std::bitset<60> minute;
  std::bitset<24> hour;
  std::bitset<32> mday;   // bits 1..31
  std::bitset<13> month;  // bits 1..12
  std::bitset<7> wday;    // 0 = Sunday (7 is folded into 0)

  // Tests a broken-down local time (tm_mon 0-based as in <ctime>).
  bool Matches(const std::tm& local) const;
  bool MatchesDay(const std::tm& local) const;
};

// Parses a non-blank crontab; the errors are those of matchesCron. Fields
// are checked in order and the first error wins.
kestrin::Result<cronSchedule> parseCronSchedule(std::string_view spec);

// True when `t` (taken in the local zone) lies in a minute the crontab
// allows; a blank crontab always matches. Every field is validated whatever the
// clock says, so a bad crontab is reported in every due cycle, not only in the
// minutes its earlier fields happen to allow.
kestrin::Result<bool> matchesCron(std::string_view spec, std::chrono::system_clock::time_point t);
// The same for a broken-down time.
kestrin::Result<bool> matchesCron(std::string_view spec, const std::tm& local);

// One field against one clock value.
kestrin::Result<bool> matchCronField(std::string_view field, int value, int min, int max,
                                     std::string_view name);
// A trimmed decimal integer within [min, max].
kestrin::Result<int> parseCronNumber(std::string_view text, int min, int max,
                                     std::string_view name);

// Whole seconds from `t` to the next matching minute after it, looking at most
// 366 days ahead; -1 for a blank or invalid crontab or no match.
int64_t NextCronIntervalSecs(std::string_view spec, std::chrono::system_clock::time_point t);

}  // namespace kestrin::agent::module
