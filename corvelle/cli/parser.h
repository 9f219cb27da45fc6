// The command line of corvelle_client: options, their validation and the help text.
#pragma once

#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "corvelle/client/config.h"

namespace kestrin::corvelle {

class Parser {
 public:
  // Help goes to `out`; option problems and error lines to `err`.
  explicit Parser(std::ostream* out = &std::cout, std::ostream* err = &std::cerr) : out_(out), err_(err) {}

  // Parses the arguments after the program name. `-h` prints the help text and ends
  // the process with status 0; a validation failure ends it with status 1.
  Result<Config> Parse(const std::vector<std::string>& args);

  Status validateAddress(const std::string& address) const;
  // Fills ProxyUser, ProxyPass, ProxyAddr and ProxyPort from "user:password@host:port".
  Status parseProxy(const std::string& proxy, Config& config) const;

 private:
  std::ostream* out_;
  std::ostream* err_;
};

namespace flags {
inline Parser New() { return Parser(); }
}  // namespace flags

void printHelp(std::ostream& out);

// True only when the file system says `path` does not exist; other stat problems
// (no permission) are left to surface when the file is used.
bool DoesNotExist(const std::string& path);

// The whole program: parse, connect, authenticate, transfer, quit. Returns the exit status.
int Run(const std::vector<std::string>& args);

}  // namespace kestrin::corvelle
