#include "agent/module/state.h"

#include "common/format.h"
#include "common/process.h"

namespace kestrin::agent::module {

std::optional<runtimeModuleState> ModuleStateTable::Find(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ModuleStateTable::Save(const std::string& key, const runtimeModuleState& state) {
  MutexLock lock(mu_);
  entries_[key] = state;
}

std::vector<std::string> AgentEnvironment::Snapshot() const { return kestrin::CurrentEnvironment(); }

Status AgentEnvironment::Set(const std::string& name, const std::string& value) {
  if (Status st = kestrin::SetEnv(name, value); !st.ok()) {
    return kestrin::Errorf("setenv %q: %w", name, st.error());
  }
  return kestrin::OkStatus();
}

}  // namespace kestrin::agent::module
