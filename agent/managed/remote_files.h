// Fetching the server's files for the features, and the errors callers report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/delivery/remote_fetch.h"
#include "agent/managed/managed_env.h"
#include "common/error.h"

namespace kestrin::agent::managed {

// One file of the server (see fetchRemoteFile), logged and labelled as `label`. A file
// larger than `maxBytes` is refused unread, with an error that Is(FileTooLarge()).
Result<std::string> fetchServerFile(const ManagedEnv& env, const config::Config& cfg, std::string label,
                                    std::string subdirectory, std::vector<std::string> extraDirectories,
                                    std::string name, int64_t cycle, size_t maxBytes, bool quiet = false);

// A failed fetch of `name` as the caller reports it: "remote <what> <name> not found"
// when the server lacks it, "read remote <what> <name>: <cause>" otherwise.
Error remoteFetchError(const Error& cause, std::string_view what, const std::string& name);

}  // namespace kestrin::agent::managed
