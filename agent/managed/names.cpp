#include "agent/managed/names.h"

#include <unordered_set>

#include "common/paths.h"
#include "common/strings.h"

namespace kestrin::agent::managed {

namespace {

std::vector<std::string> normalizedRefs(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : list) {
    std::string name(TrimSpace(raw));
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

std::vector<std::string> normalizedCollectionRefs(const std::vector<std::string>& list) {
  return normalizedRefs(list);
}

std::vector<std::string> normalizedCommandRefs(const std::vector<std::string>& list) {
  return normalizedRefs(list);
}

bool isSafeCollectionName(std::string_view name) {
  if (TrimSpace(name).empty() || name == "." || name == "..") return false;
  if (Contains(name, "/") || Contains(name, "\\") || Contains(name, "..")) return false;
  if (name.find('\0') != std::string_view::npos) return false;  // would cut the path short
  return paths::Base(name) == name;
}

}  // namespace kestrin::agent::managed
