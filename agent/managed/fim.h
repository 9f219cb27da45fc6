// File-integrity monitoring: the outside plugin <home>/plugins/kestrin_fim does the
// work. The server switches it on by publishing a FIM configuration for this agent
// ("<md5 of agent name + "_fim">.conf", with ".md5" beside it); each cycle the agent
// brings its copy in <home>/fim up to date and, when its `enabled` line is above 0,
// runs the plugin once and adds its output to the data document as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/config/config.h"
#include "agent/managed/managed_env.h"
#include "common/error.h"

namespace kestrin::agent::managed {

// The plugin's output for the data document; "" when monitoring is off or failed.
std::string processFIM(const ManagedEnv& env, int64_t cycle, const config::Config& cfg);

struct FIMSync {
  std::string remoteMD5;   // the server's checksum, trimmed
  std::string localPath;   // <home>/fim/kestrin_fim.conf
  std::string serverName;  // the configuration's name on the server, for messages
  std::string conf;        // with `ok` and a checksum: the configuration now in localPath
  bool ok = false;
};
// Fetches the checksum (quietly: a missing one is normal) and, when it differs from
// the local copy's, the configuration itself. A blank checksum gives `ok` with an empty
// remoteMD5 and fetches and writes nothing.
FIMSync syncFIMConfig(const ManagedEnv& env, int64_t cycle, const config::Config& cfg);

// Whether the first uncommented `enabled = <n>` line of the configuration has n above
// 0. Errors: "invalid enabled value %q", and for the file reading it.
Result<bool> fimEnabled(std::string_view conf);
Result<bool> parseFIMEnabled(const std::string& localPath);

// Runs the plugin with "-c <configuration> -d <database>" within transfer_timeout
// seconds (30 when not above 0); its combined output.
Result<std::string> runFIMPlugin(const ManagedEnv& env, const std::string& localPath, const config::Config& cfg);

}  // namespace kestrin::agent::managed
