// The plugins folder on PATH. User-supplied commands (module commands, plugins,
// preconditions, post actions, name commands) search <configuration directory>/plugins
// after everything else on PATH; these functions are the one place that puts it there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::agent::config {

// <directory of conf_path>/plugins
std::string pluginDir(const std::string& conf_path);

// `environment` ("NAME=value" entries) whose PATH also searches <conf_dir>/plugins,
// last: every PATH entry gets the folder appended (an empty one becomes the folder
// alone, even when it is there already), and an environment without PATH gets one.
// A blank conf_dir (after trimming) leaves the environment unchanged.
std::vector<std::string> withPluginPath(std::vector<std::string> environment, std::string_view conf_dir);

// The agent's own PATH value (`current`, null when unset) with the plugins folder of
// the configuration file appended; nothing when one of its elements already is that
// folder.
std::optional<std::string> exportedPluginPath(const char* current, const std::string& conf_path);

}  // namespace kestrin::agent::config
