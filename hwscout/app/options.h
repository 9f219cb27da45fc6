// The plugin's command line.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kestrin::hwscout {

inline constexpr const char* kVersionText = "hwscout 1.1.0";
inline constexpr const char* kUsageText =
    "hwscout 1.1.0\n"
    "usage: hwscout [-timeout duration] [-log-path path] [-version]\n";

struct Options {
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
  std::string LogPath = "/var/log/kestrin/hwscout.log";
  bool ShowVersion = false;
};

struct ParsedOptions {
  enum class Kind { kRun, kHelp, kInvalid };
  Kind kind = Kind::kRun;
  Options options;
  std::string problem;  // for kInvalid
};

// `args` without the program name. Arguments after the options are ignored.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

}  // namespace kestrin::hwscout
