// Feeds arbitrary lines to the command parser and the file-name rules, and checks that
// every accepted name is one plain element of the storage directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvelle/server/command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrin::corvelle::server;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto cmd = ParseCommand(line);
  if (!cmd.ok()) return 0;
  if (cmd->type == CommandType::kSend || cmd->type == CommandType::kZSend) {
    if (cmd->size < 0) std::abort();
  }
  if (ValidateFileName(cmd->name).ok()) {
    std::string_view name = cmd->name;
    if (name.empty() || name == "." || name.find('/') != std::string_view::npos ||
        name.find("..") != std::string_view::npos || name.find('\0') != std::string_view::npos ||
        name.substr(0, kTempPrefix.size()) == kTempPrefix) {
      std::abort();
    }
  }
  return 0;
}
