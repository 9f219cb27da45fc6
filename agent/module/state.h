// What the agent keeps for its modules while it runs: the run state of every module
// key and the process environment that module_save changes. The Agent owns one
// AgentState and hands it to every module run in its execution context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace kestrin::agent::module {

// In-memory run state of one state key; lives as long as its store.
struct runtimeModuleState {
  bool Initialized = false;
  int64_t Counter = 0;          // cycles counted towards the run period
  bool IntensiveMatch = false;  // intensive conditions at the last evaluation
  int64_t IntensiveStamp = 0;   // Unix seconds of the last report due by the normal interval

  bool operator==(const runtimeModuleState&) const = default;
};

// The run states by state key. Each read and each write is one short critical
// section; a module's sequence of them is not atomic.
class ModuleStateTable {
 public:
  std::optional<runtimeModuleState> Find(const std::string& key) const EXCLUDES(mu_);
  void Save(const std::string& key, const runtimeModuleState& state) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, runtimeModuleState> entries_ GUARDED_BY(mu_);
};

// The agent's process environment as module_save and the commands of modules see it.
// The environment is one for the whole process (every Agent, the brokers' included),
// so the lock that keeps module_save on one worker from racing with a command
// started by another is the process-wide one of CurrentEnvironment and SetEnv.
class AgentEnvironment {
 public:
  // The current entries ("NAME=value").
  std::vector<std::string> Snapshot() const;
  Status Set(const std::string& name, const std::string& value);
};

struct AgentState {
  ModuleStateTable modules;
  AgentEnvironment environment;
};

}  // namespace kestrin::agent::module
