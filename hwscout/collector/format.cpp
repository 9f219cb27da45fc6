#include "hwscout/collector/format.h"

#include <cstdio>

namespace kestrin::hwscout {

std::string formatGiB(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
  std::string text(buf);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text + " GB";
}

}  // namespace kestrin::hwscout
