// A home directory, a server directory served by local fetches, a logger that keeps
// its lines and a runner of real processes: what the tests of the server-managed
// features start from.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "agent/config/config.h"
#include "agent/logging/logger.h"
#include "agent/managed/managed_env.h"
#include "agent/process/command_runner.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/testing/test_util.h"

namespace kestrin::agent::managed::testing {

struct ManagedFixture {
  ManagedFixture() {
    cfg.ConfPath = dir.Path("home/kestrin_agent.conf");
    dir.WriteFile("home/kestrin_agent.conf", "agent_name e2e\n");
    cfg.AgentName = "managed-test";
    cfg.TransferMode = "local";
    cfg.ServerPath = dir.Path("server");
    cfg.Temporal = dir.Path("temporal");
    cfg = config::normalizeConfigCompat(cfg);
    ::mkdir(cfg.ServerPath.c_str(), 0755);
  }

  std::string home(std::string_view relative = "") const { return paths::Join({dir.Path("home"), relative}); }
  // Publishes a file on the server, below server_path.
  void Serve(std::string_view relative, std::string_view content) const {
    dir.WriteFile(std::string("server/") + std::string(relative), content);
  }
  bool Logged(std::string_view needle) const { return sink->Contains(needle); }

  kestrin::testing::TempDir dir;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger logger{sink};
  osCommandRunner runner;
  config::Config cfg;
  ManagedEnv env{logger, runner, [] { return CurrentEnvironment(); }, "kestrin_agent.conf"};
};

}  // namespace kestrin::agent::managed::testing
