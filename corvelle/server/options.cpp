#include "corvelle/server/options.h"

#include <sstream>

#include "common/flags.h"
#include "common/format.h"

namespace kestrin::corvelle::server {

namespace {

constexpr int kDefaultPort = 41121;
constexpr int64_t kDefaultMaxFileSize = int64_t{2} << 30;
constexpr int kDefaultTimeoutSeconds = 30;
constexpr int kDefaultConnectionLimitSeconds = 3600;
constexpr int64_t kLongestSeconds = 24 * 3600;
constexpr int kDefaultMaxConnections = 100;

}  // namespace

void PrintHelp(std::ostream& out) {
  out << "Usage: corvelle-server [options]\n"
         "\n"
         "Corvelle server - receives files into a storage directory and serves them back\n"
         "\n"
         "Options:\n"
      << Sprintf("  -a address      Address to listen on (default %s)\n", std::string("0.0.0.0"))
      << Sprintf("  -p port         Port to listen on (default %d)\n", kDefaultPort)
      << "  -s dir          Storage directory (default the current directory)\n"
         "  -x pwd          Password clients must give\n"
         "  -e cert         OpenSSL certificate file. Enables SSL.\n"
         "  -k key          OpenSSL private key file (default: read from the certificate file)\n"
         "  -f ca           Require client certificates signed by a ca\n"
      << Sprintf("  -m bytes        Largest file accepted (default %d)\n", kDefaultMaxFileSize)
      << "  -b address      Forward mode: relay every connection, byte for byte, to the server\n"
         "                  at this address instead of serving it here (-s -x -e -k -f -m\n"
         "                  do not apply; -t, -l and -c count each relayed pair)\n"
      << Sprintf("  -g port         Port of the server to forward to (default %d)\n", kDefaultPort)
      << Sprintf("  -t time         Seconds a connection may stay silent (default %d)\n", kDefaultTimeoutSeconds)
      << Sprintf("  -l time         Seconds a connection may last in all, 0 for no limit (default %d)\n",
                 kDefaultConnectionLimitSeconds)
      << Sprintf("  -c number       Maximum number of simultaneous connections (default %d)\n",
                 kDefaultMaxConnections)
      << "  -v              Be verbose: log every connection\n"
         "  -q              Quiet. Do not print error messages\n"
         "  -h              Show help\n"
         "\n"
         "Examples:\n"
         "  Receive files into /var/spool/corvelle:\n"
         "    corvelle-server -s /var/spool/corvelle\n"
         "\n"
         "  With a password and SSL, clients must present a certificate:\n"
         "    corvelle-server -s /var/spool/corvelle -x secret -e server.crt -k server.key -f ca.crt\n"
         "\n"
         "  Relay connections arriving on port 41121 to monitor.example.com, ten at a time:\n"
         "    corvelle-server -p 41121 -b monitor.example.com -g 41121 -c 10\n"
         "\n";
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, Options* options, std::ostream& out,
                              std::ostream& err) {
  std::ostringstream flag_output;
  FlagSet flags("corvelle-server", &flag_output);
  ServerConfig& c = options->config;
  int64_t timeout_seconds = 0;
  int64_t limit_seconds = 0;
  bool help = false;
  flags.String(&c.address, "a", "0.0.0.0", "Address to listen on");
  flags.Int(&c.port, "p", kDefaultPort, "Port to listen on");
  flags.String(&c.storage_dir, "s", ".", "Storage directory");
  flags.String(&c.password, "x", "", "Server password");
  flags.String(&c.tls.cert_file, "e", "", "OpenSSL certificate file");
  flags.String(&c.tls.key_file, "k", "", "OpenSSL private key file");
  flags.String(&c.tls.ca_file, "f", "", "CA certificate file for client certificate verification");
  flags.Int(&timeout_seconds, "t", kDefaultTimeoutSeconds, "Time-out in seconds");
  flags.Int(&limit_seconds, "l", kDefaultConnectionLimitSeconds, "Connection time limit in seconds");
  flags.Int(&c.max_connections, "c", kDefaultMaxConnections, "Maximum number of connections");
  flags.Int(&c.max_file_size, "m", kDefaultMaxFileSize, "Largest file accepted, in bytes");
  std::string forward_host;
  int forward_port = 0;
  flags.String(&forward_host, "b", "", "Address of the server to forward to");
  flags.Int(&forward_port, "g", kDefaultPort, "Port of the server to forward to");
  flags.Bool(&options->verbose, "v", false, "Verbose logging");
  flags.Bool(&options->quiet, "q", false, "Quiet mode (no error messages)");
  flags.Bool(&help, "h", false, "Show help");
  flags.SetUsage([&] {
    flag_output << "Usage of corvelle-server:\n";
    flags.PrintDefaults();
  });

  FlagSet::ParseOutcome outcome = flags.Parse(args);
  if (outcome == FlagSet::ParseOutcome::kError) {
    err << flag_output.str();
    return ParseOutcome::kError;
  }
  if (outcome == FlagSet::ParseOutcome::kHelp || help) {
    PrintHelp(out);
    return ParseOutcome::kHelp;
  }
  auto fail = [&](const std::string& message) {
    err << message << "\n";
    return ParseOutcome::kError;
  };
  if (!flags.Args().empty()) return fail(Sprintf("Unexpected argument %q", flags.Args().front()));
  if (c.address.empty()) return fail("Listen address must not be empty");
  if (c.port < 1 || c.port > 65535) return fail(Sprintf("Port %d is not valid", c.port));
  if (c.storage_dir.empty()) return fail("Storage directory must not be empty");
  if (timeout_seconds <= 0 || timeout_seconds > kLongestSeconds) {
    return fail("Invalid timeout for network operations");
  }
  c.timeout = std::chrono::seconds(timeout_seconds);
  if (limit_seconds < 0 || limit_seconds > 7 * kLongestSeconds) return fail("Invalid connection time limit");
  c.session_limit = std::chrono::seconds(limit_seconds);
  if (c.max_connections <= 0) return fail("Invalid maximum number of connections");
  if (c.max_file_size < 0) return fail("Invalid maximum file size");
  if (!c.tls.key_file.empty() && c.tls.cert_file.empty()) {
    return fail("Flag -e must be set to use a private key file");
  }
  if (!c.tls.ca_file.empty() && c.tls.cert_file.empty()) {
    return fail("Flag -e must be set to verify client certificates");
  }
  if (!flags.IsSet("b")) {
    if (flags.IsSet("g")) return fail("Flag -b must be set to forward to a port");
    return ParseOutcome::kRun;
  }
  // Forwarded bytes pass through untouched: what the server does with them is its own.
  for (const char* local_only : {"s", "x", "e", "k", "f", "m"}) {
    if (flags.IsSet(local_only)) return fail(Sprintf("Flag -%s cannot be used with -b", std::string(local_only)));
  }
  if (forward_host.empty()) return fail("Server address to forward to must not be empty");
  if (forward_port < 1 || forward_port > 65535) return fail(Sprintf("Port %d is not valid", forward_port));
  c.forward = ForwardTarget{forward_host, forward_port};
  return ParseOutcome::kRun;
}

}  // namespace kestrin::corvelle::server
