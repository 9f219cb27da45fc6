#include "corvelle/cli/parser.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/flags.h"
#include "common/format.h"
#include "common/strings.h"
#include "corvelle/client/connection.h"

namespace kestrin::corvelle {
bool DoesNotExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Status Parser::validateAddress(const std::string& address) const {
  static const RE2 host_name(R"(^[a-zA-Z0-9]([a-zA-Z0-9\-\.]*[a-zA-Z0-9])?$)");
  if (IsIpLiteral(address) || RE2::PartialMatch(address, host_name)) return OkStatus();
  return ErrorfKind(ErrorKind::kInvalidArgument, "address %s is not valid", address);
}

Status Parser::parseProxy(const std::string& proxy, Config& config) const {
  static const RE2 proxy_string(R"(^(?:(.+?):(.+?)@)?([^:]+):(\d+)$)");
  std::string user, password, host, port_text;
  if (!RE2::PartialMatch(proxy, proxy_string, &user, &password, &host, &port_text)) {
    return ErrorfKind(ErrorKind::kInvalidArgument, "invalid proxy string: %s", proxy);
  }
  auto port = Atoi(port_text);
  if (!port.ok() || *port < 1 || *port > 65535) {
    return ErrorfKind(ErrorKind::kInvalidArgument, "proxy port %s is not valid", port_text);
  }
  config.ProxyUser = user;
  config.ProxyPass = password;
  config.ProxyAddr = host;
  config.ProxyPort = *port;
  return OkStatus();
}

ParseResult Parser::Parse(const std::vector<std::string>& args) {
  ParseResult result;
  const Logger first(false, false, out_, err_);
  Config& config = result.config;
  config.Logger = first;
  // Validation failures are printed through the first logger, so even under -q.
  auto invalid = [&](std::string message, const Logger& logger) {
    result.outcome = ParseResult::Outcome::kInvalid;
    result.message = std::move(message);
    result.logger = logger;
    return result;
  };

  std::string proxy;
  bool help = false;
  FlagSet set("corvelle-client", err_);
  set.String(&config.Address, "a", kDefaultAddress, "Server address");
  set.String(&config.LocalAddress, "b", "", "Local address to bind");
  set.Bool(&config.SSL, "c", false, "Enable SSL without client certificate");
  set.String(&config.SSLCert, "e", "", "OpenSSL certificate file");
  set.String(&config.SSLCA, "f", "", "CA certificate file for peer verification");
  set.Bool(&config.Receive, "g", false, "Get files from server (receive mode)");
  set.Bool(&help, "h", false, "Show help");
  set.String(&config.SSLKey, "k", "", "OpenSSL private key file");
  set.Int(&config.Port, "p", kDefaultPort, "Server port");
  set.Bool(&config.Quiet, "q", false, "Quiet mode (no error messages)");
  set.Int(&config.Retries, "r", kDefaultRetries, "Number of retries for network operations");
  set.Int(&config.Timeout, "t", kDefaultTimeout, "Timeout in seconds");
  set.Bool(&config.Verbose, "v", false, "Verbose logging");
  set.Bool(&config.AskKeyPass, "w", false, "Prompt for OpenSSL private key password");
  set.String(&config.Password, "x", "", "Server password");
  set.String(&proxy, "y", "", "Proxy server (user:password@address:port)");
  set.Bool(&config.Compress, "z", false, "Compress data (ZIP)");

  switch (set.Parse(args)) {
    case FlagSet::ParseOutcome::kOk:
      break;
    case FlagSet::ParseOutcome::kHelp:
      result.outcome = ParseResult::Outcome::kRejected;
      result.message = "flag: help requested";
      return result;
    case FlagSet::ParseOutcome::kError:
      result.outcome = ParseResult::Outcome::kRejected;
      result.message = set.ErrorText();
      return result;
  }
  if (help) {
    printHelp(*out_);
    out_->flush();
    result.outcome = ParseResult::Outcome::kHelp;
    return result;
  }

  if (Status ok = validateAddress(config.Address); !ok.ok()) return invalid(ok.error().message(), first);
  if (!config.LocalAddress.empty()) {
    if (Status ok = validateAddress(config.LocalAddress); !ok.ok()) {
      return invalid(Sprintf("Local address %s is not valid: %v", config.LocalAddress, ok.error()), first);
    }
  }
  if (config.Port < 1 || config.Port > 65535) return invalid(Sprintf("Port %d is not valid", config.Port), first);
  if (config.Retries <= 0) return invalid("Invalid number of retries for network operations", first);
  if (config.Timeout <= 0) return invalid("Invalid timeout for network operations", first);
  if (config.SSL && !config.SSLCert.empty()) return invalid("Flags -c and -e cannot be used at the same time", first);
  auto missing = [](const std::string& path) { return Sprintf("File %s does not exist", path); };
  if (!config.SSLCert.empty()) {
    config.SSL = true;
    if (DoesNotExist(config.SSLCert)) return invalid(missing(config.SSLCert), first);
  }
  if (!config.SSLKey.empty()) {
    if (config.SSLCert.empty()) return invalid("Flag -e must be set to use a private key file", first);
    if (DoesNotExist(config.SSLKey)) return invalid(missing(config.SSLKey), first);
  }
  if (!config.SSLCA.empty()) {
    if (config.SSLCert.empty()) return invalid("Flag -e must be set to enable peer certificate verify", first);
    if (DoesNotExist(config.SSLCA)) return invalid(missing(config.SSLCA), first);
  }
  if (!proxy.empty()) {
    if (Status ok = parseProxy(proxy, config); !ok.ok()) return invalid(ok.error().message(), first);
  }

  config.Logger = Logger(config.Verbose, config.Quiet, out_, err_);
  if (!config.Receive && set.Args().empty()) return invalid("No files to send", config.Logger);
  config.Files.insert(config.Files.end(), set.Args().begin(), set.Args().end());
  return result;
}

void printHelp(std::ostream& out) {
  out << Sprintf(
      "Usage: corvelle-client [options] [file] [file] ...\n"
      "\n"
      "Corvelle client - Secure file transfer client\n"
      "\n"
      "Options:\n"
      "  -a address      Server address (default %s)\n"
      "  -b localaddr    Local address to bind\n"
      "  -c              Enable SSL without a client certificate\n"
      "  -e cert         OpenSSL certificate file. Enables SSL.\n"
      "  -f ca           Verify that the peer certificate is signed by a ca\n"
      "  -g              Get files from the server\n"
      "  -h              Show help\n"
      "  -k key          OpenSSL private key file\n"
      "  -p port         Server port (default %d)\n"
      "  -q              Quiet. Do not print error messages\n"
      "  -r number       Number of retries for network operations (default %d)\n"
      "  -t time         Time-out for network operations in seconds (default %d)\n"
      "  -v              Be verbose\n"
      "  -w              Prompt for OpenSSL private key password\n"
      "  -x pwd          Server password\n"
      "  -y proxy        Proxy server string (user:password@address:port)\n"
      "  -z              Compress data\n"
      "\n"
      "Examples:\n"
      "  Send file to server:\n"
      "    corvelle-client -a server.example.com data.xml\n"
      "\n"
      "  Receive file from server:\n"
      "    corvelle-client -a server.example.com -g remote.conf\n"
      "\n"
      "  Send with SSL and compression:\n"
      "    corvelle-client -e client.crt -k client.key -z -a server.example.com data.xml\n"
      "\n"
      "  Send through proxy:\n"
      "    corvelle-client -y user:secret@proxy.example.com:3128 -a server.example.com data.xml\n"
      "\n"
      "\n",
      kDefaultAddress, kDefaultPort, kDefaultRetries, kDefaultTimeout);
}

}  // namespace kestrin::corvelle
