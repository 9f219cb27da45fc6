// The agents that share one home directory: the home's own agent (its configuration
// is the main file) and its broker agents ("<broker>.conf" beside it). They share the
// "collections" and "commands" directories, so what one removes as no longer listed
// may be what another lists; each spares what the others list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "common/error.h"

namespace kestrin::agent::managed {

// The values of the global key `key` ("file_collection", "cmd_file") in the
// configuration files of the other agents of the home of `cfg`. The configuration
// files are only read (nothing in them is run or rewritten); one that does not
// exist (a broker not set up yet) lists nothing, one that cannot be read is an error.
Result<std::vector<std::string>> listedByOtherAgents(const config::Config& cfg, const std::string& mainConfigName,
                                                    std::string_view key);

}  // namespace kestrin::agent::managed
