// Where a data file goes after it was written: the primary and secondary servers as
// secondary_mode says, the buffer of undelivered files and its resend passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/config/config.h"
#include "agent/delivery/endpoint.h"
#include "agent/delivery/seams.h"
#include "common/error.h"

namespace kestrin::agent {

// One buffered data file found by a resend scan.
struct pendingFile {
  std::string name;
  std::string path;
  int64_t timestamp = 0;
};

struct SecondaryEndpoint {
  bool enabled = false;
  transferEndpoint endpoint;
};

struct PolicyOutcome {
  bool delivered = false;
  bool secondaryDelivered = false;
};

struct TemporalStats {
  int64_t files = 0;
  double sizeMB = 0;
};

SecondaryEndpoint secondaryEndpointFromConfig(const config::Config& cfg);

// Sends to the primary and, as secondary_mode says, to the secondary server.
PolicyOutcome sendWithSecondaryPolicy(const DeliveryEnv& env, const std::string& file,
                                      int64_t cycle, const config::Config& cfg);

// The buffer policy: true when one more file may be kept in `directory`.
bool writeToBuffer(const DeliveryEnv& env, const std::string& directory, const config::Config& cfg);

// Free space in whole MiB of the file system holding `directory`.
Result<int64_t> temporalFreeDiskMB(const DeliveryEnv& env, const std::string& directory);

// Number of ".data" and ".datasent" files in `directory` (of every agent) and their
// total size in MiB.
Result<TemporalStats> temporalStats(const std::string& directory);

// Keeps an undelivered file when the buffer allows it; otherwise removes the file
// (renames it to "<name>sent" in debug mode).
void finishPrimaryDataFile(const DeliveryEnv& env, const std::string& file, bool delivered,
                           int64_t cycle, const config::Config& cfg);

void bufferSecondaryIfAllowed(const DeliveryEnv& env, const std::string& file, int64_t cycle,
                              const config::Config& cfg, const transferEndpoint& secondary);

// Copies the file into the secondary endpoint's buffer directory.
Status bufferSecondaryCopy(const DeliveryEnv& env, const std::string& file, int64_t cycle,
                           const transferEndpoint& secondary);

// The seconds field of "<text>.<seconds>.data"; nothing for any other name.
std::optional<int64_t> extractDataTimestamp(const std::string& name);

// One pass over the primary buffer, oldest first, stopping at the first failure.
void resendBufferedDataFiles(const DeliveryEnv& env, int64_t cycle, const config::Config& cfg);
// One pass over the separate secondary buffer, to the secondary server only.
void resendBufferedSecondaryDataFiles(const DeliveryEnv& env, int64_t cycle,
                                      const config::Config& cfg);

// Everything that happens to a freshly written data file in a collection cycle:
// sending by the secondary policy, the secondary copy, disposing of the file and both
// resend passes. Broker agents are the cycle's business.
void deliverDataFile(const DeliveryEnv& env, int64_t cycle, const config::Config& cfg,
                     const std::string& file);

}  // namespace kestrin::agent
