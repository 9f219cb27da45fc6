#include "agent/probes/macos_parse.h"

#include <re2/re2.h>

#include <map>
#include <vector>

#include "common/format.h"
#include "common/strings.h"

namespace kestrin::agent::probes {
namespace {

// Lines as a line scanner sees them: split at line feeds, a carriage return
// before the line feed dropped, a final line without line feed kept.
std::vector<std::string_view> scanLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view asView(const re2::StringPiece& piece) {
  return std::string_view(piece.data(), piece.size());
}

// The blank-separated words of a line, each as a view into it.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool isPercentage(std::string_view word) {
  if (word.size() < 2 || word.back() != '%') return false;
  for (size_t i = 0; i + 1 < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9') return false;
  }
  return true;
}

}  // namespace

kestrin::Result<uint64_t> parseUnsignedDecimal(std::string_view text) {
  if (text.empty()) {
    return kestrin::ErrorfKind(kestrin::ErrorKind::kInvalidArgument,
                               "strconv.ParseUint: parsing %q: invalid syntax", text);
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return kestrin::ErrorfKind(kestrin::ErrorKind::kInvalidArgument,
                                 "strconv.ParseUint: parsing %q: invalid syntax", text);
    }
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return kestrin::ErrorfKind(kestrin::ErrorKind::kInvalidArgument,
                                 "strconv.ParseUint: parsing %q: value out of range", text);
    }
    value = value * 10 + digit;
  }
  return value;
}

std::optional<psAuxLine> parseLinuxPSAuxLine(std::string_view line) {
  std::vector<std::string> fields = kestrin::Fields(kestrin::TrimSpace(line));
  if (fields.size() < 11) return std::nullopt;
  auto cpu = kestrin::ParseFloat(kestrin::ReplaceAll(fields[2], ",", "."));
  if (!cpu.ok()) return std::nullopt;
  auto rss = parseUnsignedDecimal(fields[5]);
  if (!rss.ok()) return std::nullopt;
  std::vector<std::string> command(fields.begin() + 10, fields.end());
  return psAuxLine{*cpu, *rss, kestrin::Join(command, " ")};
}

kestrin::Result<processAggregate> aggregateProcessStatsFromPSAuxOutput(std::string_view pattern,
                                                                      std::string_view output) {
  std::string_view wanted = kestrin::TrimSpace(pattern);
  if (wanted.empty()) return kestrin::Error("empty process pattern", kestrin::ErrorKind::kInvalidArgument);

  // Keyed by command line: a process listed twice with the same command line
  // (threads, forks of one daemon) counts once.
  std::map<std::string, psAuxLine> table;
  bool header = true;
  for (std::string_view raw : scanLines(output)) {
    std::string_view line = kestrin::TrimSpace(raw);
    if (header) {
      header = false;
      continue;
    }
    if (line.empty()) continue;
    auto parsed = parseLinuxPSAuxLine(line);
    if (!parsed) continue;
    std::string key = parsed->command;
    table.insert_or_assign(std::move(key), std::move(*parsed));
  }

  // An exact command line wins over the same text read as an expression, so
  // "/usr/sbin/cron -f" does not also select "/usr/sbin/cron -foreground".
  if (auto it = table.find(std::string(wanted)); it != table.end()) {
    return processAggregate{1, it->second.rssKB, it->second.cpu};
  }

  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(wanted.data(), wanted.size()), options);
  processAggregate aggregate;
  if (!re.ok()) return aggregate;
  for (const auto& [command, stat] : table) {
    if (!RE2::PartialMatch(command, re)) continue;
    aggregate.count++;
    aggregate.rssKB += stat.rssKB;
    aggregate.cpu += stat.cpu;
  }
  return aggregate;
}

std::string normalizeCPULabel(std::string_view label) {
  std::string_view trimmed = kestrin::TrimSpace(label);
  if (trimmed.empty() || kestrin::EqualFold(trimmed, "all")) return "cpu";
  if (kestrin::HasPrefix(trimmed, "cpu")) return std::string(trimmed);
  return "cpu" + std::string(trimmed);
}

kestrin::Result<double> parseTopCPUUsage(std::string_view output) {
  static const RE2 kIdle(R"(([0-9]+(?:[.,][0-9]+)?)% idle)");
  std::optional<std::string> idle_text;
  for (std::string_view line : scanLines(output)) {
    if (!kestrin::Contains(line, "CPU usage:")) continue;
    re2::StringPiece number;
    // The first sample covers the time since boot; the last one is the fresh reading.
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), kIdle, &number)) {
      idle_text = std::string(asView(number));
    }
  }
  if (!idle_text) return kestrin::Error("CPU idle not found in top output", kestrin::ErrorKind::kNotFound);
  auto idle = kestrin::ParseFloat(kestrin::ReplaceAll(*idle_text, ",", "."));
  if (!idle.ok()) return idle.error();
  double usage = 100.0 - *idle;
  return usage < 0 ? 0.0 : usage;
}

// A line is "<file system> <blocks> <used> <available> <capacity> <mount point>", and
// both ends may hold blanks ("map auto_home" is on every Mac, "/Volumes/My Disk"): the
// numbers are the three words before the capacity (the first "<digits>%" from the
// fifth word on), the mount point is the rest of the line after it.
kestrin::Result<diskStats> parseDFOutput(std::string_view output, const std::string& mount_point) {
  for (std::string_view raw : scanLines(output)) {
    std::string_view line = kestrin::TrimSpace(raw);
    if (line.empty()) continue;
    if (line.size() > 9 && kestrin::HasPrefix(line, "Filesystem")) continue;
    const std::vector<std::string_view> fields = words(line);
    if (fields.size() < 6) continue;
    size_t capacity = 4;
    while (capacity + 1 < fields.size() && !isPercentage(fields[capacity])) ++capacity;
    if (capacity + 1 == fields.size()) capacity = 4;  // no percentage: the plain layout
    const std::string_view& last = fields[capacity];
    const size_t rest = static_cast<size_t>(last.data() + last.size() - line.data());
    if (kestrin::TrimSpace(line.substr(rest)) != mount_point) continue;
    auto total = parseUnsignedDecimal(fields[capacity - 3]);
    if (!total.ok()) return total.error();
    auto available = parseUnsignedDecimal(fields[capacity - 1]);
    if (!available.ok()) return available.error();
    return diskStats{mount_point, *available, *total};
  }
  return kestrin::ErrorfKind(kestrin::ErrorKind::kNotFound, "mountpoint %q not found in df -P output",
                             mount_point);
}

kestrin::Result<uint64_t> parseVMStatFreeKB(std::string_view output) {
  static const RE2 kPageSize(R"(page size of (\d+) bytes)");
  static const RE2 kPages(R"(^Pages ([a-z ]+):\s+(\d+)\.?$)");

  uint64_t page_size = 4096;
  re2::StringPiece size_text;
  if (RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), kPageSize, &size_text)) {
    auto parsed = parseUnsignedDecimal(asView(size_text));
    if (!parsed.ok() || *parsed == 0) {
      return kestrin::ErrorfKind(kestrin::ErrorKind::kInvalidArgument, "invalid vm_stat page size %q",
                                 asView(size_text));
    }
    page_size = *parsed;
  }

  std::map<std::string, uint64_t, std::less<>> pages;
  for (std::string_view raw : scanLines(output)) {
    std::string_view line = kestrin::TrimSpace(raw);
    re2::StringPiece name, count;
    if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), kPages, &name, &count)) continue;
    auto parsed = parseUnsignedDecimal(asView(count));
    if (!parsed.ok()) continue;
    pages[std::string(asView(name))] = *parsed;
  }
  auto free_it = pages.find("free");
  if (free_it == pages.end()) {
    return kestrin::Error("Pages free not found in vm_stat output", kestrin::ErrorKind::kNotFound);
  }
  auto count = [&](std::string_view name) -> unsigned __int128 {
    auto it = pages.find(name);
    return it == pages.end() ? 0 : it->second;
  };
  // 128-bit intermediate: page counts times a 16 KiB page size must not wrap.
  unsigned __int128 bytes = static_cast<unsigned __int128>(page_size) *
                            (count("free") + count("inactive") + count("speculative"));
  unsigned __int128 kib = bytes / 1024;
  return kib > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(kib);
}

kestrin::Result<uint64_t> parseMemSizeBytes(std::string_view output) {
  auto bytes = parseUnsignedDecimal(kestrin::TrimSpace(output));
  if (!bytes.ok()) return kestrin::Errorf("parse hw.memsize: %w", bytes.error());
  return *bytes;
}

}  // namespace kestrin::agent::probes
