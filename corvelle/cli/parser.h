// The command line of corvelle_client: options, their validation and the help text.
#pragma once

#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "corvelle/client/config.h"

namespace kestrin::corvelle {

// What Parse made of the command line: the settings of a session, or the end of the
// program, which `main` carries out.
struct ParseResult {
  enum class Outcome {
    kRun,       // `config` holds the settings
    kHelp,      // the help text has been printed; exit status 0
    kRejected,  // the option parser refused the command line and printed its option
                // list; `message` is its problem; exit status 1
    kInvalid,   // a setting failed validation; `logger` prints `message` as an error
                // line (quiet only for "No files to send"); exit status 1
  };
  Outcome outcome = Outcome::kRun;
  Config config;
  std::string message;
  ::kestrin::corvelle::Logger logger;

  bool ok() const { return outcome == Outcome::kRun; }
};

class Parser {
 public:
  // Help goes to `out`; option problems and error lines to `err`.
  explicit Parser(std::ostream* out = &std::cout, std::ostream* err = &std::cerr) : out_(out), err_(err) {}

  // Parses the arguments after the program name. `-h` prints the help text, and
  // nothing else is checked.
  ParseResult Parse(const std::vector<std::string>& args);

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
