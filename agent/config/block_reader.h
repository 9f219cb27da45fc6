// The module block reader shared by the main configuration file and include files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"

namespace kestrin::agent::config {

// Passes the reader's findings on. Without a report the warnings a run logs go to
// the logger as they are, and the silent findings are dropped; with a report every
// finding goes there, with its file and line.
class ReaderFindings {
 public:
  ReaderFindings(Logger& logger, ParseReport* report) : logger_(logger), report_(report) {}

  // A warning that a run logs.
  void Logged(ConfigFinding::Kind kind, const std::string& file, int64_t line, std::string message);
  // What a run passes over silently.
  void Silent(ConfigFinding::Kind kind, const std::string& file, int64_t line, std::string message);
  // Whether silent findings are wanted (their texts need not be made otherwise).
  bool reporting() const { return report_ != nullptr; }

 private:
  Logger& logger_;
  ParseReport* report_;
};

// The findings of `options`: its report, or its logger.
ReaderFindings findingsFor(const ParseOptions& options);

// Names the reader knows: global keys (the key table, "include", custom fields and
// global macros) and module directives (module_begin and module_end included).
bool isGlobalKey(std::string_view key);
bool isModuleDirective(std::string_view directive);
std::vector<std::string_view> globalKeyNames();
std::vector<std::string_view> moduleDirectiveNames();

// The text of a finding about a key or directive that means nothing where it
// stands, with the nearest known name as a hint when one is close.
enum class KeyPlace { kMainFile, kIncludeFile, kModuleBlock };
std::string unusedKeyText(std::string_view key, KeyPlace place);

// The name of `candidates` closest to `word` (edits, a swap of two neighbours
// counting as one), when it is close enough to be a likely misspelling; else "".
std::string nearestName(std::string_view word, const std::vector<std::string_view>& candidates);

class BlockReader {
 public:
  enum class Mode {
    kMainFile,     // global settings are those read so far; messages name lines
    kIncludeFile,  // global settings are final; messages name the file
  };

  BlockReader(Config& config, ReaderFindings& findings, std::string file_path, Mode mode);

  // Takes a trimmed, non-empty, non-comment line when it belongs to the module
  // reader: block markers, every line inside an open block and (main file only)
  // a stand-alone module_plugin line. Returns false for a global-key line.
  bool Handle(std::string_view line, int64_t line_number);

  // At the end of the input: an open module is dropped with a warning.
  void Finish();

 private:
  template <typename... Args>
  void Warn(ConfigFinding::Kind kind, int64_t line_number, kestrin::CheckedFormat<Args...> fmt,
            const Args&... args) {
    findings_.Logged(kind, file_path_, line_number, kestrin::Sprintf(fmt, args...));
  }
  void Begin(int64_t line_number);
  void End(int64_t line_number);
  void ApplyDirective(const ModuleDirective& d, int64_t line_number);
  void AddStandalonePlugin(const std::string& command);
  void SetIntervalCycles(ModuleConfig& m) const;
  std::string DropReason(std::string_view directive, const std::string& value,
                         const kestrin::Error& err, int64_t line_number) const;

  Config& config_;
  ReaderFindings& findings_;
  std::string file_path_;
  std::string conf_dir_;
  Mode mode_;
  std::optional<ModuleConfig> open_;
  int64_t open_line_ = 0;  // the module_begin line of the open module
  std::optional<std::string> drop_reason_;
};

// One include pattern and the line of the main file that gave it.
struct IncludePattern {
  std::string pattern;
  int64_t line = 0;
};

// Expands each include pattern (in order) and appends the modules of every
// matching file; files that cannot be read are skipped (and reported).
void readIncludeFiles(const std::vector<IncludePattern>& patterns, Config& config, const ParseOptions& options);

// File names matching a shell wildcard pattern, sorted within each directory.
// A pattern without wildcards yields the path itself when it exists.
std::vector<std::string> expandIncludePattern(const std::string& pattern);

// Longest text a macro-expanded field may reach.
inline constexpr size_t kMaxMacroExpansionBytes = 1 << 20;

// applyMacros that reports failure: false (and the module unchanged) when a
// field would grow beyond kMaxMacroExpansionBytes.
bool expandModuleMacros(ModuleConfig& module, const MacroMap& global_macros);

// Returns the logger of `options` or the process-wide standard-error logger.
Logger& loggerFor(const ParseOptions& options);
// Returns the identity system of `options` or the operating-system one.
std::shared_ptr<IdentitySystem> identitySystemFor(const ParseOptions& options);

}  // namespace kestrin::agent::config
