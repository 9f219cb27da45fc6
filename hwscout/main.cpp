#include <iostream>
#include <string>
#include <vector>

#include "common/sigpipe.h"
#include "hwscout/app/run.h"

int main(int argc, char** argv) {
  kestrin::IgnoreSigpipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kestrin::hwscout::Run(args, std::cout, std::cerr);
}
