// Fetching the small files the server publishes for this agent (checksums,
// configurations, collections, commands), from a local directory or through
// corvelle_client in receive mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/delivery/seams.h"
#include "common/error.h"

namespace kestrin::agent {

// The largest configuration and checksum files taken from a server.
inline constexpr size_t kMaxRemoteConfigBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxRemoteChecksumBytes = 64 * 1024;

// The error a fetch returns (wrapped) when the server has none of the candidates.
// Test with err.Is(remoteFileNotFound()), never by text.
const Error& remoteFileNotFound();

struct FetchRequest {
  std::string subdirectory;
  std::vector<std::string> extraDirectories;
  std::string name;
  int64_t cycle = 0;
  std::string label;  // "remote_config", "collections", ...
  bool quiet = false;  // no per-candidate warnings
  // A file larger than this is refused before it is read into memory, and ends the
  // search: the server has the file, it is just not usable. 0: no bound.
  size_t maxBytes = 0;
};

Result<std::string> fetchRemoteFile(const DeliveryEnv& env, const config::Config& cfg,
                                    const FetchRequest& request);

// Candidate paths of a local fetch, in the order they are tried.
std::vector<std::string> commandRemoteCandidates(const std::string& base,
                                                 const std::string& subdirectory,
                                                 const std::vector<std::string>& extras,
                                                 const std::string& name);

// Candidate names of a receive through corvelle_client, in the order they are tried.
std::vector<std::string> corvelleRemoteCandidates(const std::string& base,
                                                  const std::string& subdirectory,
                                                  const std::vector<std::string>& extras,
                                                  const std::string& name);

struct CorvelleFetch {
  std::string bytes;
  bool notFound = false;
};

// One receive of `candidate` in a fresh ".corvelle-fetch-*" directory under the
// temporal directory; the directory is removed whatever the outcome.
Result<CorvelleFetch> fetchRemoteViaCorvelle(const DeliveryEnv& env, const std::string& candidate,
                                             const config::Config& cfg, size_t maxBytes = 0);

// Where receives and uploads stage their files: `temporal` trimmed, else $TMPDIR,
// else "/tmp".
std::string stagingDirectory(const config::Config& cfg);

// True when the client's output says the requested file does not exist.
bool isCorvelleNotFoundOutput(const std::string& output);

}  // namespace kestrin::agent
