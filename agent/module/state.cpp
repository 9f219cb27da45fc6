#include "agent/module/state.h"

#include <cerrno>
#include <cstdlib>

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

std::vector<std::string> AgentEnvironment::Snapshot() const {
  MutexLock lock(mu_);
  return kestrin::CurrentEnvironment();
}

Status AgentEnvironment::Set(const std::string& name, const std::string& value) {
  MutexLock lock(mu_);
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return kestrin::Errorf("setenv %q: %w", name, kestrin::ErrnoError(errno));
  }
  return kestrin::OkStatus();
}

}  // namespace kestrin::agent::module
