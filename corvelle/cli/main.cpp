#include <csignal>
#include <string>
#include <vector>

#include "corvelle/cli/parser.h"

int main(int argc, char** argv) {
  // A peer that goes away must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return kestrin::corvelle::Run(std::vector<std::string>(argv + 1, argv + argc));
}
