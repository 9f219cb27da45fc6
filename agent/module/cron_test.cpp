#include "agent/module/cron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <random>

namespace kestrin::agent::module {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Every test case runs in a process of its own, so the zone can be set freely.
void useZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// Local wall-clock time in the current zone.
system_clock::time_point localAt(int year, int mon, int day, int hour, int min, int sec = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&tm));
}

TEST(CronField, NumbersRangesAndErrors) {
  struct {
    const char* field;
    int value, min, max;
    const char* name;
    int expected;  // 1 match, 0 no match, -1 error
    const char* error;
  } cases[] = {
      {"*", 17, 0, 59, "minute", 1, nullptr},
      {" 5 ", 5, 0, 59, "minute", 1, nullptr},
      {"05", 5, 0, 59, "minute", 1, nullptr},
      {"+5", 5, 0, 59, "minute", 1, nullptr},
      {"5", 6, 0, 59, "minute", 0, nullptr},
      {"10-20", 10, 0, 59, "minute", 1, nullptr},
      {"10-20", 20, 0, 59, "minute", 1, nullptr},
      {"10-20", 21, 0, 59, "minute", 0, nullptr},
      {"22-2", 23, 0, 23, "hour", 1, nullptr},
      {"22-2", 0, 0, 23, "hour", 1, nullptr},
      {"22-2", 2, 0, 23, "hour", 1, nullptr},
      {"22-2", 3, 0, 23, "hour", 0, nullptr},
      {"22-2", 21, 0, 23, "hour", 0, nullptr},
      {"7", 0, 0, 7, "wday", 1, nullptr},
      {"5-7", 6, 0, 7, "wday", 1, nullptr},
      {"5-7", 0, 0, 7, "wday", 1, nullptr},
      {"5-7", 1, 0, 7, "wday", 0, nullptr},
      {"0-7", 3, 0, 7, "wday", 1, nullptr},  // the whole week
      {"7-0", 3, 0, 7, "wday", 0, nullptr},
      {"1-7", 3, 0, 7, "wday", 1, nullptr},
      {"*/5", 0, 0, 59, "minute", -1, "invalid minute value \"*/5\""},
      {"1,15", 1, 1, 31, "mday", -1, "invalid mday value \"1,15\""},
      {"mon", 1, 0, 7, "wday", -1, "invalid wday value \"mon\""},
      {"", 1, 0, 59, "minute", -1, "invalid minute value \"\""},
      {"60", 1, 0, 59, "minute", -1, "minute value 60 out of range [0,59]"},
      {"0", 1, 1, 12, "month", -1, "month value 0 out of range [1,12]"},
      {"1-2-3", 1, 0, 23, "hour", -1, "invalid hour range \"1-2-3\""},
      {"-5", 1, 0, 23, "hour", -1, "invalid hour value \"\""},
      {"3-x", 1, 0, 23, "hour", -1, "invalid hour value \"x\""},
      {"99999999999999999999", 1, 0, 23, "hour", -1, "invalid hour value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.field);
    auto matched = matchCronField(c.field, c.value, c.min, c.max, c.name);
    if (c.expected < 0) {
      ASSERT_FALSE(matched.ok());
      EXPECT_THAT(matched.error().message(), ::testing::StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(matched.ok()) << matched.error().message();
    EXPECT_EQ(*matched, c.expected == 1);
  }
}

TEST(MatchesCron, Specifications) {
  useZone("UTC");
  // 2026-12-21 is a Monday.
  struct {
    const char* spec;
    system_clock::time_point at;
    int expected;
    const char* error;
  } cases[] = {
      {"", localAt(2026, 12, 21, 9, 0), 1, nullptr},
      {"   ", localAt(2026, 12, 21, 9, 0), 1, nullptr},
      {"0 9 * * 1-5", localAt(2026, 12, 21, 9, 0, 59), 1, nullptr},
      {"0 9 * * 1-5", localAt(2026, 12, 21, 9, 1), 0, nullptr},
      {"0 9 * * 1-5", localAt(2026, 12, 20, 9, 0), 0, nullptr},  // Sunday
      {"0 12 * * 7", localAt(2026, 12, 20, 12, 0), 1, nullptr},
      {"0 12 * * 0", localAt(2026, 12, 20, 12, 0), 1, nullptr},
      {"* * 21 12 1", localAt(2026, 12, 21, 3, 7), 1, nullptr},
      {"* * 21 12 2", localAt(2026, 12, 21, 3, 7), 0, nullptr},  // mday AND wday
      {"\t0\t9  * *   1-5 ", localAt(2026, 12, 21, 9, 0), 1, nullptr},
      {"0 9 * *", localAt(2026, 12, 21, 9, 0), -1, "expected 5 fields, got 4"},
      {"0 9 * * * *", localAt(2026, 12, 21, 9, 0), -1, "expected 5 fields, got 6"},
      {"*/5 * * * *", localAt(2026, 12, 21, 9, 0), -1, "invalid minute value \"*/5\""},
      // A bad later field is reported even when an earlier one does not match.
      {"1 9 * * mon", localAt(2026, 12, 21, 9, 0), -1, "invalid wday value \"mon\""},
      {"0 24 * * *", localAt(2026, 12, 21, 9, 0), -1, "hour value 24 out of range [0,23]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto matched = matchesCron(c.spec, c.at);
    if (c.expected < 0) {
      ASSERT_FALSE(matched.ok());
      EXPECT_EQ(matched.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(matched.ok()) << matched.error().message();
    EXPECT_EQ(*matched, c.expected == 1);
  }
}

TEST(NextCronInterval, Examples) {
  useZone("UTC");
  const auto monday_0859 = localAt(2026, 12, 21, 8, 59, 30);
  struct {
    const char* spec;
    system_clock::time_point from;
    int64_t expected;
  } cases[] = {
      {"0 9 * * 1-5", monday_0859, 30},
      {"0 9 * * 1-5", monday_0859 + std::chrono::milliseconds(400), 29},  // fractions dropped
      {"* * * * *", localAt(2026, 12, 21, 9, 0, 0), 60},  // always a later minute
      {"0 9 * * 1-5", localAt(2026, 12, 21, 9, 0, 0), 86400},
      {"0 9 * * 1-5", localAt(2026, 12, 25, 9, 0, 0), 3 * 86400},  // Friday to Monday
      {"30 23 31 12 *", localAt(2026, 12, 21, 0, 0), 10 * 86400 + 23 * 3600 + 1800},
      {"0 0 29 2 *", localAt(2027, 3, 1, 0, 0), 365 * 86400},  // 2028-02-29, inside 366 days
      {"0 0 29 2 *", localAt(2026, 12, 21, 0, 0), -1},         // more than a year ahead
      {"0 0 31 2 *", localAt(2026, 12, 21, 0, 0), -1},
      {"", localAt(2026, 12, 21, 0, 0), -1},
      {"*/5 * * * *", localAt(2026, 12, 21, 0, 0), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(NextCronIntervalSecs(c.spec, c.from), c.expected);
  }
}

// The first matching minute found by testing every minute, for comparison.
int64_t nextByEveryMinute(const std::string& spec, system_clock::time_point t) {
  auto schedule = parseCronSchedule(spec);
  if (!schedule.ok()) return -1;
  auto secs = std::chrono::floor<seconds>(t.time_since_epoch()).count();
  int64_t candidate = (secs / 60) * 60 + 60;
  for (; candidate < secs + 366 * 86400; candidate += 60) {
    time_t c = static_cast<time_t>(candidate);
    std::tm local{};
    localtime_r(&c, &local);
    if (schedule->Matches(local)) return candidate - secs;
  }
  return -1;
}

// The minutes skipped by the search must never hide a match, also across the
// daylight-saving switches of zones with one-hour and half-hour shifts.
TEST(NextCronInterval, AgreesWithMinuteByMinuteSearch) {
  const char* specs[] = {"30 2 * * *", "0-5 0-1 * * *", "59 23 * * 6", "0 3 * 3 0",
                         "15 1-3 * 10-11 *", "45 0 1 * *", "0 0 * * *", "* 2 * * 0",
                         "30 0 * * 0"};
  // Nuuk moves from 23:00 on Saturday straight to Sunday 00:00.
  for (const char* zone :
       {"America/New_York", "Australia/Lord_Howe", "Europe/Berlin", "America/Nuuk"}) {
    useZone(zone);
    std::mt19937 rng(42);
    // Starting points spread over a year, and around the switch days.
    std::vector<system_clock::time_point> starts;
    for (int i = 0; i < 6; ++i) {
      starts.push_back(localAt(2026, 1 + 2 * i, 1 + static_cast<int>(rng() % 28),
                               static_cast<int>(rng() % 24), static_cast<int>(rng() % 60)));
    }
    for (auto [mon, day] : {std::pair{3, 7}, {3, 28}, {3, 29}, {4, 4}, {10, 3}, {10, 24}, {10, 31}}) {
      starts.push_back(localAt(2026, mon, day, 22, 10));
    }
    for (const char* spec : specs) {
      for (auto start : starts) {
        SCOPED_TRACE(std::string(zone) + " " + spec + " from " +
                     std::to_string(system_clock::to_time_t(start)));
        EXPECT_EQ(NextCronIntervalSecs(spec, start), nextByEveryMinute(spec, start));
      }
    }
  }
}

}  // namespace
}  // namespace kestrin::agent::module
