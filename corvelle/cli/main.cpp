#include <string>
#include <vector>

#include "common/sigpipe.h"
#include "corvelle/cli/parser.h"

int main(int argc, char** argv) {
  kestrin::IgnoreSigpipe();
  return kestrin::corvelle::Run(std::vector<std::string>(argv + 1, argv + argc));
}
