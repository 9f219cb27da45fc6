// The module block reader shared by the main configuration file and include files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"

namespace kestrin::agent::config {

class BlockReader {
 public:
  enum class Mode {
    kMainFile,     // global settings are those read so far; messages name lines
    kIncludeFile,  // global settings are final; messages name the file
  };

  BlockReader(Config& config, Logger& logger, std::string file_path, Mode mode);

  // Takes a trimmed, non-empty, non-comment line when it belongs to the module
  // reader: block markers, every line inside an open block and (main file only)
  // a stand-alone module_plugin line. Returns false for a global-key line.
  bool Handle(std::string_view line, int64_t line_number);

  // At the end of the input: an open module is dropped with a warning.
  void Finish();

 private:
  void Begin(int64_t line_number);
  void End(int64_t line_number);
  void ApplyDirective(const ModuleDirective& d, int64_t line_number);
  void AddStandalonePlugin(const std::string& command);
  void SetIntervalCycles(ModuleConfig& m) const;
  std::string DropReason(std::string_view directive, const std::string& value,
                         const kestrin::Error& err, int64_t line_number) const;

  Config& config_;
  Logger& logger_;
  std::string file_path_;
  std::string conf_dir_;
  Mode mode_;
  std::optional<ModuleConfig> open_;
  std::optional<std::string> drop_reason_;
};

// Expands each include pattern (in order) and appends the modules of every
// matching file; files that cannot be read are skipped.
void readIncludeFiles(const std::vector<std::string>& patterns, Config& config, const ParseOptions& options);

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
