#pragma once

#include <string_view>

namespace kestrin::tray {

// Writes one line to the system log (notice level, so macOS keeps it).
void WriteSystemLog(std::string_view line);

}  // namespace kestrin::tray
