// Fakes of the menu-bar controller's seams, for its core and menu tests.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tray/core/controller.h"
#include "tray/core/service.h"

namespace kestrin::tray::testing {

// A service in a chosen state; administrator commands are recorded and answered by
// `admin` (success when unset).
class FakeService : public ServiceManager {
 public:
  struct AdminCall {
    std::string command;
    std::string prompt;
  };

  ServiceState CurrentState() override {
    ++state_reads;
    return state;
  }
  std::string StartCommand() const override { return "start-agent"; }
  std::string StopCommand() const override { return "stop-agent"; }
  const AdminTools& tools() const override { return tools_; }
  bool RunAsAdministrator(const std::string& command, const std::string& prompt) override {
    admin_calls.push_back(AdminCall{command, prompt});
    return admin ? admin(command) : true;
  }

  ServiceState state = ServiceState::kStopped;
  int state_reads = 0;
  std::function<bool(const std::string&)> admin;
  std::vector<AdminCall> admin_calls;

 private:
  AdminTools tools_{.chown = "/usr/sbin/chown", .sha256 = "/usr/bin/shasum -a 256"};
};

// Background work waits in a queue until the test finishes it; the repeating
// timer fires when the test says so.
class FakeDispatcher : public Dispatcher {
 public:
  void RunInBackground(std::function<bool()> work, std::function<void(bool)> done) override {
    pending.push_back(Job{std::move(work), std::move(done)});
  }
  void RunRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override {
    intervals.push_back(interval);
    ticks.push_back(std::move(tick));
  }

  // Runs the job at `index` in the queue to its end (work, then the main-thread part).
  void Finish(size_t index = 0) {
    Job job = std::move(pending.at(index));
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
    job.done(job.work());
  }
  void FinishAll() {
    while (!pending.empty()) Finish();
  }
  void Tick() {
    for (auto& tick : ticks) tick();
  }

  struct Job {
    std::function<bool()> work;
    std::function<void(bool)> done;
  };
  std::deque<Job> pending;
  std::vector<std::chrono::milliseconds> intervals;
  std::vector<std::function<void()>> ticks;
};

}  // namespace kestrin::tray::testing
