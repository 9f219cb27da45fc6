// Feeds arbitrary text to the parsers of system tool output. The first byte
// picks the parser; for process patterns and mount points the text up to the
// first line feed is the pattern and the rest the tool output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/probes/macos_parse.h"
#include "agent/probes/sysmetrics.h"

using namespace kestrin::agent::probes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nl = text.find('\n');
  std::string_view head = nl == std::string_view::npos ? text : text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  switch (selector % 7) {
    case 0:
      (void)aggregateProcessStatsFromPSAuxOutput(head, rest);
      break;
    case 1:
      (void)parseTopCPUUsage(text);
      (void)normalizeCPULabel(head);
      break;
    case 2:
      (void)parseDFOutput(rest, std::string(head));
      break;
    case 3:
      (void)parseVMStatFreeKB(text);
      break;
    case 4:
      (void)parseMemSizeBytes(text);
      break;
    case 5:
      (void)parseProcStatCPU(text);
      break;
    default:
      (void)parseProcMeminfo(text);
      break;
  }
  return 0;
}
