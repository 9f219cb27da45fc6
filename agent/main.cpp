#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "agent/runtime/command_line.h"
#include "common/sigpipe.h"

int main(int argc, char** argv) {
  kestrin::IgnoreSigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  return kestrin::agent::run(argc > 0 ? argv[0] : "kestrin_agent", args, std::cout, std::cerr,
                             ::isatty(STDERR_FILENO) == 1);
}
