// Remote configuration: with remote_config 1 the monitoring server owns the agent's
// configuration file. Before a cycle the agent compares the MD5 of its file with the
// "<md5 of agent name>.md5" file the server publishes; when they differ it fetches
// "<md5 of agent name>.conf", puts it in place of its file and reloads it. When the
// server has no checksum for the agent yet, the agent uploads its own file and checksum
// ("bootstrap"). With secondary_mode ha_fallback the secondary server is asked when the
// primary gives no usable answer.
//
// A copy the agent cannot use (empty, not text, larger than kMaxRemoteConfigBytes,
// rejected by the parser, or naming an unknown kestrin_user) never replaces the local
// file: the agent keeps its configuration, logs why every cycle, and a restart finds
// the file it last accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/delivery/remote_fetch.h"  // kMaxRemoteConfigBytes, kMaxRemoteChecksumBytes
#include "agent/delivery/seams.h"
#include "agent/runtime/seams.h"
#include "common/error.h"

namespace kestrin::agent {

// What the remote configuration works with: the log and the transfer programs, the
// reader's options for the reload, and the user database (the account that receives
// locally written bootstrap files).
struct RemoteConfigEnv {
  DeliveryEnv delivery;
  config::ParseOptions parse;
  userSwitcher& users;
};

// The configuration to use from now on: the reloaded one when the server's copy was
// put in place, otherwise `cfg` unchanged. Works on cfg.ConfPath and cfg.AgentName,
// so a broker agent's configuration is handled like the daemon's own.
config::Config checkRemoteConfig(const RemoteConfigEnv& env, int64_t cycle, const config::Config& cfg);

struct RemoteConfigOutcome {
  // The local file matched the server's checksum, or the server's copy replaced it
  // and was reloaded; `configuration` is then the one to use.
  bool ok = false;
  config::Config configuration;
};

// One attempt against the server that `transfer` names (its primary transfer keys).
RemoteConfigOutcome applyRemoteConfig(const RemoteConfigEnv& env, int64_t cycle, bool bootstrap,
                                      const config::Config& cfg, const config::Config& transfer);

// Uploads the local file and its checksum under the given names: written into the
// server directory for the local method, sent by corvelle_client from staging files
// (removed again whatever the outcome) otherwise.
Status bootstrapRemoteConfigFiles(const RemoteConfigEnv& env, int64_t cycle, const std::string& confName,
                                  const std::string& md5Name, const std::string& bytes,
                                  const std::string& md5, const config::Config& transfer);

// Writes both files (creating their directories), the configuration first.
Status writeRemoteConfigFiles(const std::string& confTarget, const std::string& md5Target,
                              const std::string& bytes, const std::string& md5);

// Hands the files to `user` (owner and group); a blank or unknown user, or a failing
// change, leaves them as they are. A path that is a symbolic link is not followed.
void chownToTransferUser(userSwitcher& users, const std::string& user, const std::vector<std::string>& paths);

// A copy of `cfg` whose primary transfer keys hold the secondary server's.
config::Config secondaryTransferConfig(const config::Config& cfg);

}  // namespace kestrin::agent
