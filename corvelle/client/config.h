// Settings of one transfer session, filled from the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvelle/client/compression.h"
#include "corvelle/client/logger.h"

namespace kestrin::corvelle {

inline constexpr const char* kDefaultAddress = "127.0.0.1";
inline constexpr int64_t kDefaultPort = 41121;
inline constexpr int64_t kDefaultRetries = 3;
inline constexpr int64_t kDefaultTimeout = 1;

struct Config {
  std::string Address = kDefaultAddress;  // host name or IP literal, without brackets
  int64_t Port = kDefaultPort;
  std::string LocalAddress;  // empty: the system chooses
  bool Receive = false;
  bool Verbose = false;
  bool Quiet = false;
  int64_t Retries = kDefaultRetries;  // consecutive time-outs one read or write survives
  int64_t Timeout = kDefaultTimeout;  // seconds per connection attempt and per read/write attempt
  std::string Password;               // empty: no authentication step
  bool SSL = false;
  std::string SSLCert;
  std::string SSLKey;  // empty: the key is read from SSLCert
  std::string SSLKeyPass;
  std::string SSLCA;  // non-empty: the server certificate is verified against it alone
  std::string ProxyAddr;  // empty: direct connection
  int64_t ProxyPort = 0;
  std::string ProxyUser;  // empty: no proxy authentication
  std::string ProxyPass;
  bool Compress = false;
  std::vector<std::string> Files;
  ::kestrin::corvelle::Logger Logger;
  bool AskKeyPass = false;
  // The largest content a ZRECV entry may unpack to; what goes past it is refused
  // and leaves no file.
  int64_t MaxUnpackedSize = static_cast<int64_t>(kMaxZipEntrySize);
};

}  // namespace kestrin::corvelle
