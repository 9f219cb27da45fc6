// The data document: one XML text per cycle, built by plain concatenation in a fixed
// order (the server reads it byte for byte), and the data file that holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "agent/config/config.h"
#include "agent/datafile/hostfacts.h"
#include "agent/module/module.h"
#include "common/error.h"

namespace kestrin::agent {

// The agent's version: printed by --version and carried by every data document.
inline constexpr const char* kAgentVersion = "8.0.2611 (Build 261215)";

// The outcome of one remote command, reported in the same cycle's document.
struct commandReport {
  std::string Name;
  std::string Key;
  int64_t ErrorLevel = 0;
  std::string Stdout;
  std::string Stderr;
};

// Host facts used by the root element; the default looks them up on the host,
// running its tools through `runner` (null: a runner of real processes of its own).
// Tests replace it to make documents reproducible.
class HostFacts {
 public:
  explicit HostFacts(std::shared_ptr<CommandRunner> runner = nullptr);
  virtual ~HostFacts() = default;
  virtual std::string OSVersion();
  virtual std::string Timezone();
  virtual std::optional<int64_t> StartupTimestamp(int64_t now_unix);
  virtual std::string Address(const config::Config& cfg);
  virtual GISPosition GIS(const config::Config& cfg);
  virtual std::string RCKey(const config::Config& cfg);

 private:
  std::shared_ptr<CommandRunner> runner_;
};

std::string xmlAttrEscape(std::string_view s);
std::string xmlTextEscape(std::string_view s);

std::string renderCustomFieldsXML(const config::Config& cfg, HostFacts& facts);
std::string renderCustomFieldsXML(const config::Config& cfg);

using CycleTime = std::chrono::system_clock::time_point;

kestrin::Result<std::string> buildXMLWithExtras(const std::vector<module::ModuleResult>& results,
                                                const std::vector<commandReport>& reports,
                                                const std::vector<std::string>& extras,
                                                CycleTime cycle_time, const config::Config& cfg,
                                                HostFacts& facts);
kestrin::Result<std::string> buildXMLWithExtras(const std::vector<module::ModuleResult>& results,
                                                const std::vector<commandReport>& reports,
                                                const std::vector<std::string>& extras,
                                                CycleTime cycle_time, const config::Config& cfg);

// Writes the document as "<temporal>/<md5 of agent name>.<unix time>.data", mode 0644.
// The file appears under its name complete or not at all. A data file of that name
// still waiting in the temporal directory (or its secondary buffer, or kept as
// ".datasent") is never replaced: the name of the next free second is taken instead,
// and when the next 600 seconds are all taken the write fails.
kestrin::Result<std::string> writeDataFile(std::string_view document, CycleTime cycle_time,
                                           const config::Config& cfg);

}  // namespace kestrin::agent
