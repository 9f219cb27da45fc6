// Parsers of the text that the macOS system tools print: `ps aux`, `top -l`,
// `df -Pk`, `vm_stat` and `sysctl -n hw.memsize`. Pure functions of their
// input, so they are tested on captured output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrin::agent::probes {

// One `ps aux` line: %CPU (field 3), RSS in KiB (field 6), command line (11 on).
struct psAuxLine {
  double cpu = 0;
  uint64_t rssKB = 0;
  std::string command;
};
// nullopt for lines with fewer than 11 fields or numbers that do not parse.
// A comma in %CPU is read as the decimal point.
std::optional<psAuxLine> parseLinuxPSAuxLine(std::string_view line);

// The processes a pattern selects, with their resident size and CPU summed.
struct processAggregate {
  int64_t count = 0;
  uint64_t rssKB = 0;
  double cpu = 0;
};
// Skips the header line; identical command lines count once (the last wins).
// A pattern equal to a whole command line selects that process alone; otherwise
// it is a regular expression searched in every command line. A pattern that does
// not compile selects nothing. A blank pattern is an error.
kestrin::Result<processAggregate> aggregateProcessStatsFromPSAuxOutput(std::string_view pattern,
                                                                      std::string_view output);

// "" / "all" -> "cpu"; "cpu..." stays; anything else gets "cpu" in front.
std::string normalizeCPULabel(std::string_view label);
// 100 - idle of the last "CPU usage:" sample, at least 0.
kestrin::Result<double> parseTopCPUUsage(std::string_view output);

struct diskStats {
  std::string mountPoint;
  uint64_t availableKB = 0;
  uint64_t totalKB = 0;
};
// Finds the line of `mount_point` in `df -Pk` output; mount points may hold spaces.
kestrin::Result<diskStats> parseDFOutput(std::string_view output, const std::string& mount_point);

// Free KiB (free + inactive + speculative pages) from `vm_stat` output.
kestrin::Result<uint64_t> parseVMStatFreeKB(std::string_view output);
// Bytes of memory from `sysctl -n hw.memsize` output.
kestrin::Result<uint64_t> parseMemSizeBytes(std::string_view output);

// Go strconv.ParseUint(text, 10, 64): digits only, no sign, no white space.
kestrin::Result<uint64_t> parseUnsignedDecimal(std::string_view text);

}  // namespace kestrin::agent::probes
