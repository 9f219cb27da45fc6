// File collections: named sets of files (plugins, scripts) that the server publishes
// as "<name>.zip" with "<name>.md5" beside it. Each cycle the agent installs a listed
// collection whose checksum changed as <home>/collections/<name>, and removes the
// collections no agent of the home lists any more.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/managed/managed_env.h"
#include "agent/managed/unzip.h"
#include "common/error.h"

namespace kestrin::agent::managed {

// Brings every collection of `file_collection` up to date; failures are logged.
void processCollections(const ManagedEnv& env, int64_t cycle, const config::Config& cfg,
                        const UnzipLimits& limits = {});

// Removes what the root holds for names outside `keep` (directories with their
// ".md5" files, and lone ".md5" files); hidden entries are never touched.
void cleanupStaleCollections(const ManagedEnv& env, const std::string& root, const std::vector<std::string>& keep,
                             int64_t cycle);

// Installs collection `name` under `root` unless its checksum is the installed one.
Status syncCollection(const ManagedEnv& env, const std::string& root, const std::string& name, int64_t cycle,
                      const config::Config& cfg, const UnzipLimits& limits = {});

Result<std::string> fetchRemoteCollectionMD5(const ManagedEnv& env, const std::string& name, int64_t cycle,
                                             const config::Config& cfg);
// The archive is refused unread when it is larger than maxArchiveBytes(limits).
Result<std::string> fetchRemoteCollectionZip(const ManagedEnv& env, const std::string& name, int64_t cycle,
                                             const config::Config& cfg, const UnzipLimits& limits = {});

// "missing", "lstat_error=<error>", or "mode=<drwxr-xr-x>" with ",symlink_target=..."
// for a link: what stands at the path, for diagnostics.
std::string describePathState(const std::string& path);

}  // namespace kestrin::agent::managed
