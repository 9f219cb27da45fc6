// Include files and macro substitution.
#include <dirent.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent/config/block_reader.h"
#include "agent/config/line_reader.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"

namespace kestrin::agent::config {

namespace {

std::string workingDirectory() {
  char buf[PATH_MAX] = {};
  if (::getcwd(buf, sizeof buf) == nullptr) return "unknown";
  return buf;
}

bool hasWildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Rejects patterns that a matcher cannot read unambiguously: an unclosed
// character class or a trailing escape.
bool wellFormed(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i >= pattern.size()) return false;
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '^' || pattern[j] == '!')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') {
        if (pattern[j] == '\\') ++j;
        ++j;
      }
      if (j >= pattern.size()) return false;
      i = j;
    }
  }
  return true;
}

// Appends the entries of `dir` matching `name_pattern`, sorted by name.
void matchInDirectory(const std::string& dir, const std::string& name_pattern, std::vector<std::string>& out) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (::fnmatch(name_pattern.c_str(), e->d_name, 0) == 0) names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) out.push_back(paths::Join({dir, n}));
}

std::vector<std::string> expand(const std::string& pattern) {
  std::vector<std::string> out;
  if (!hasWildcard(pattern)) {
    struct stat st {};
    if (::lstat(pattern.c_str(), &st) == 0) out.push_back(pattern);
    return out;
  }
  size_t slash = pattern.rfind('/');
  // The directory part without its final separator ("." when there is none).
  std::string dir = slash == std::string::npos ? std::string(".")
                    : slash == 0              ? std::string("/")
                                              : pattern.substr(0, slash);
  std::string name = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (!hasWildcard(dir)) {
    matchInDirectory(dir, name, out);
    return out;
  }
  // Each step removes one path element, so the recursion ends.
  if (dir == pattern) return out;
  for (const std::string& d : expand(dir)) matchInDirectory(d, name, out);
  return out;
}

// Longer names first, so a name that contains a shorter one is replaced whole.
std::vector<const MacroMap::value_type*> applicationOrder(const MacroMap& macros) {
  std::vector<const MacroMap::value_type*> order;
  order.reserve(macros.size());
  for (const auto& entry : macros) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->first.size() > b->first.size(); });
  return order;
}

// Commands longer than kMaxMacroExpansionBytes cannot be started anyway; the
// limit also stops macros whose texts contain other macro names from
// multiplying a field without bound.
bool expandField(std::string& text, const std::vector<const MacroMap::value_type*>& own,
                 const std::vector<const MacroMap::value_type*>& global) {
  for (const auto* list : {&own, &global}) {
    for (const auto* macro : *list) {
      const std::string& name = macro->first;
      if (name.empty() || text.find(name) == std::string::npos) continue;
      size_t count = 0;
      for (size_t pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + name.size())) {
        ++count;
      }
      const size_t value_size = macro->second.size();
      if (value_size > 0 && count > kMaxMacroExpansionBytes / value_size) return false;
      if (text.size() - count * name.size() + count * value_size > kMaxMacroExpansionBytes) return false;
      text = ReplaceAll(text, name, macro->second);
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> expandIncludePattern(const std::string& pattern) {
  if (pattern.empty() || !wellFormed(pattern)) return {};
  return expand(pattern);
}

void readIncludeFiles(const std::vector<IncludePattern>& patterns, Config& config, const ParseOptions& options) {
  ReaderFindings findings = findingsFor(options);
  const std::string main_file = config.ConfPath;
  constexpr auto kMissing = ConfigFinding::Kind::kIncludeMissing;
  for (const IncludePattern& include : patterns) {
    const std::string& pattern = include.pattern;
    std::vector<std::string> files = expandIncludePattern(pattern);
    // A run passes over all of this without a word; a report says it.
    if (findings.reporting()) {
      if (!wellFormed(pattern)) {
        findings.Silent(kMissing, main_file, include.line, Sprintf("include pattern %q is malformed", pattern));
      } else if (files.empty() && !hasWildcard(pattern)) {
        findings.Silent(kMissing, main_file, include.line, Sprintf("include %q names no file", pattern));
      } else if (files.empty()) {
        findings.Silent(ConfigFinding::Kind::kNote, main_file, include.line,
                        Sprintf("note: include %q matches no file", pattern));
      }
      if (!HasPrefix(pattern, "/")) {
        findings.Silent(ConfigFinding::Kind::kNote, main_file, include.line,
                        Sprintf("note: include %q is relative: a run resolves it against its working directory "
                                "(here %s)",
                                pattern, workingDirectory()));
      }
    }
    for (const std::string& file : files) {
      // Unreadable include files are skipped by design; their blocks simply do not exist.
      if (Status read = parseIncludeFile(file, config, options); !read.ok()) {
        findings.Silent(kMissing, main_file, include.line, Sprintf("%v", read.error()));
      }
    }
  }
}

kestrin::Status parseIncludeFile(const std::string& path, Config& config, const ParseOptions& options) {
  // Only regular files: a FIFO or a device would block or never end.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kestrin::Errorf("open include %q: %w", path, PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return kestrin::ErrorfKind(ErrorKind::kInvalidArgument, "include %q is not a regular file", path);
  }
  auto reader = LineReader::Open(path);
  if (!reader.ok()) return kestrin::Errorf("open include %q: %w", path, reader.error());

  ReaderFindings findings = findingsFor(options);
  BlockReader blocks(config, findings, path, BlockReader::Mode::kIncludeFile);
  std::string raw;
  while (reader->Next(raw)) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    // Lines outside blocks mean nothing here.
    if (!blocks.Handle(line, reader->line_number()) && findings.reporting()) {
      findings.Silent(ConfigFinding::Kind::kLineIgnored, path, reader->line_number(),
                      unusedKeyText(splitKV(line).key, KeyPlace::kIncludeFile));
    }
  }
  if (reader->error()) return kestrin::Errorf("scan include %q: %w", path, *reader->error());
  blocks.Finish();
  return kestrin::OkStatus();
}

void applyMacros(ModuleConfig& module, const MacroMap& global_macros) {
  if (module.ModuleMacros.empty() && global_macros.empty()) return;
  (void)expandModuleMacros(module, global_macros);
}

bool expandModuleMacros(ModuleConfig& module, const MacroMap& global_macros) {
  const auto own = applicationOrder(module.ModuleMacros);
  const auto global = applicationOrder(global_macros);
  ModuleConfig expanded = module;
  for (std::string* field : {&expanded.Exec, &expanded.Plugin, &expanded.BuiltinArg, &expanded.LogFile,
                             &expanded.LogFilter, &expanded.LogCharset, &expanded.LogCharsetFallback}) {
    if (!expandField(*field, own, global)) return false;
  }
  for (std::string& filter : expanded.LogExcludeFilters) {
    if (!expandField(filter, own, global)) return false;
  }
  module = std::move(expanded);
  return true;
}

}  // namespace kestrin::agent::config
