// The receiver's command line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "corvelle/server/server.h"

namespace kestrin::corvelle::server {

struct Options {
  ServerConfig config;
  bool verbose = false;
  bool quiet = false;
};

enum class ParseOutcome {
  kRun,   // options are valid
  kHelp,  // help was printed to `out`; exit 0
  kError  // the problem was printed to `err`; exit 1
};

// `args` are the arguments without the program name.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, Options* options, std::ostream& out,
                              std::ostream& err);

void PrintHelp(std::ostream& out);

}  // namespace kestrin::corvelle::server
