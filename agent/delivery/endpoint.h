// Delivery destinations and the single delivery attempt of one file to one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/delivery/seams.h"
#include "common/error.h"

namespace kestrin::agent {

// One destination: the primary server, the secondary server or the bootstrap upload
// of the remote configuration.
struct transferEndpoint {
  std::string label;  // "primary", "secondary", ... (log texts only)
  config::TransferMethod method = config::TransferMethod::kCorvelle;
  std::string mode;  // the method as configured (log texts only)
  std::string host;
  int64_t port = 41121;
  std::string path;
  std::string user;
  std::string password;
  bool tls = false;
  std::string options;
  int64_t timeoutSec = 30;
  std::string temporal;  // where files waiting for this endpoint are buffered
};

transferEndpoint primaryEndpointFromConfig(const config::Config& cfg);

// The endpoint-specific arguments of corvelle_client: "-x" password (when it is not
// blank; passed unchanged), "-c" (with TLS), then the words of `options`.
std::vector<std::string> corvelleArgs(const std::string& options, bool tls, const std::string& password);

// Local delivery: copies the file into `directory` (created when missing) under its
// base name; returns the destination path. `directory` is trusted as configured (a
// link there is followed); the file itself must not be a link.
Result<std::string> copyToServerPath(const std::string& file, const std::string& directory);

// One delivery attempt; true when the file reached the endpoint. Every outcome is
// logged; the file itself is never touched.
bool sendEndpointOnce(const DeliveryEnv& env, const std::string& file, int64_t cycle,
                      const transferEndpoint& endpoint);

}  // namespace kestrin::agent
