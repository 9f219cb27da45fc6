// Shared helpers of the configuration tests: a fixed host name, captured
// warnings and configuration files in a fresh directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/logging/logger.h"
#include "common/testing/test_util.h"

namespace kestrin::agent::config::testing {

// The real name-command runner with a host name chosen by the test.
class FixedHostIdentity : public IdentitySystem {
 public:
  explicit FixedHostIdentity(std::string host) : host_(std::move(host)) {}
  std::string Hostname() override { return host_; }
  kestrin::Result<std::string> RunNameCommand(const std::string& command, const std::string& conf_dir,
                                              std::chrono::milliseconds timeout) override {
    return OsIdentitySystem()->RunNameCommand(command, conf_dir, timeout);
  }

 private:
  std::string host_;
};

inline constexpr const char* kHost = "testhost";

struct ConfigFixture {
  kestrin::testing::TempDir dir;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger logger{sink};
  ParseOptions options;

  ConfigFixture() {
    options.logger = &logger;
    options.system = std::make_shared<FixedHostIdentity>(kHost);
  }

  // Writes `content` as kestrin_agent.conf and parses it.
  kestrin::Result<Config> ParseText(const std::string& content, const std::string& name = "kestrin_agent.conf") {
    return Parse(dir.WriteFile(name, content), options);
  }

  // Logged messages without their date-time prefix.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& line : sink->Lines()) {
      // "YYYY/MM/DD HH:MM:SS " is 20 characters.
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return out;
  }
};

}  // namespace kestrin::agent::config::testing
