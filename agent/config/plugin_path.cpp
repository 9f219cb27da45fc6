#include "agent/config/plugin_path.h"

#include "common/paths.h"
#include "common/strings.h"

namespace kestrin::agent::config {

namespace {

// A PATH value that searches `dir` last.
std::string appendToPathValue(std::string_view value, const std::string& dir) {
  if (value.empty()) return dir;
  return std::string(value) + ":" + dir;
}

}  // namespace

std::string pluginDir(const std::string& conf_path) { return paths::Join({paths::Dir(conf_path), "plugins"}); }

std::vector<std::string> withPluginPath(std::vector<std::string> environment, std::string_view conf_dir) {
  const std::string dir(TrimSpace(conf_dir));
  if (dir.empty()) return environment;
  const std::string plugins = paths::Join({dir, "plugins"});
  bool found = false;
  for (std::string& entry : environment) {
    if (!HasPrefix(entry, "PATH=")) continue;
    found = true;
    entry = "PATH=" + appendToPathValue(std::string_view(entry).substr(5), plugins);
  }
  if (!found) environment.push_back("PATH=" + plugins);
  return environment;
}

std::optional<std::string> exportedPluginPath(const char* current, const std::string& conf_path) {
  const std::string plugins = pluginDir(conf_path);
  const std::string value = current != nullptr ? current : "";
  for (const std::string& element : Split(value, ":")) {
    if (!value.empty() && element == plugins) return std::nullopt;
  }
  return appendToPathValue(value, plugins);
}

}  // namespace kestrin::agent::config
