// The agent's seams to the operating system. Each has one real implementation;
// tests put fakes in their place. Programs are started through the CommandRunner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/logging/syslog.h"
#include "agent/process/command_runner.h"
#include "agent/runtime/schedule.h"
#include "common/error.h"

namespace kestrin::agent {

// Sets process environment variables.
class envManager {
 public:
  virtual ~envManager() = default;
  virtual Status Setenv(const std::string& name, const std::string& value) = 0;
};

struct userLookupResult {
  uid_t uid = 0;
  std::string username;
  gid_t gid = 0;                // the user's primary group
  std::vector<gid_t> groups;    // every group of the user, the primary one included
};

// The user database and the effective user id.
class userSwitcher {
 public:
  virtual ~userSwitcher() = default;
  virtual uid_t CurrentEUID() = 0;
  // The real user id: the one a shell falls back to when it differs from the effective one.
  virtual uid_t RealUID() = 0;
  // The name of the effective user, or its id in decimal when it has none.
  virtual std::string CurrentUsername() = 0;
  virtual Result<userLookupResult> Lookup(const std::string& name) = 0;
  // Changes only the effective user id; the real one stays.
  virtual Status SetEUID(uid_t uid) = 0;
};

// Every group of the user `name` whose primary group is `gid` (from the group
// database), `gid` first; the system's own twin.
std::vector<gid_t> supplementaryGroups(const std::string& name, gid_t gid);

class osEnvManager : public envManager {
 public:
  Status Setenv(const std::string& name, const std::string& value) override;
};

class osUserSwitcher : public userSwitcher {
 public:
  uid_t CurrentEUID() override;
  uid_t RealUID() override;
  std::string CurrentUsername() override;
  Result<userLookupResult> Lookup(const std::string& name) override;
  Status SetEUID(uid_t uid) override;
};

// The clock and pause of the run loop; replaced in tests so no test sleeps.
class loopTimer {
 public:
  virtual ~loopTimer() = default;
  virtual loopClock::time_point Now() = 0;
  // Pauses for `d`. Returning false ends the run loop (the real timer never does;
  // test timers use it to leave an otherwise endless loop).
  virtual bool SleepFor(loopClock::duration d) = 0;
};

class realLoopTimer : public loopTimer {
 public:
  loopClock::time_point Now() override;
  // In slices (pauseInSlices), so that a pause that spans a sleep of the machine ends
  // soon after it wakes.
  bool SleepFor(loopClock::duration d) override;
};

}  // namespace kestrin::agent
