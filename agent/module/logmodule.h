// Log file modules: report the lines appended to a watched file since the last
// run that pass the module's filters. The read position of every file is kept in
// an index file in the temporal directory, so each line is reported once across
// restarts, and replacement or truncation of the file restarts the reading.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/module/charset.h"
#include "agent/module/exec_context.h"
#include "agent/module/module.h"
#include "common/error.h"

namespace kestrin::agent::module {

// Longest line read; a longer one ends the reading of this run.
inline constexpr size_t kMaxLogLineBytes = 64 * 1024;

// Runs a log module (built-in "logger"): fills Data, IsLogModule, LogModuleXML,
// Warnings and Executed of `result`.
kestrin::Status executeLoggerModule(const Context& ctx, const config::ModuleConfig& mod,
                                    ModuleResult& result);

// The new lines of mod.LogFile that pass the filters, decoded when a decoder is given.
kestrin::Result<std::vector<std::string>> grepLogFile(lineDecoder* decoder,
                                                      const config::ModuleConfig& mod);
// Whether a scan moves the file's read position on in its index file.
enum class LogIndexUpdate {
  kSave,   // the next scan starts after the lines of this one
  kLeave,  // a dry run: the index file stays as it is
};

// The same, streaming: every selected line goes to `on_line` (valid for the call only).
// An index file that is there but not usable adds a warning to `warnings`.
kestrin::Status scanLogFile(lineDecoder* decoder, const config::ModuleConfig& mod,
                            const std::function<void(std::string_view line)>& on_line,
                            LogIndexUpdate index_update = LogIndexUpdate::kSave,
                            std::vector<std::string>* warnings = nullptr);

// ASCII letters, digits, '_' and '-' kept, everything else '_', cut to 64 characters.
std::string sanitizeIdxName(std::string_view name);
// <Temporal or /var/spool/kestrin>/<sanitised name>_<base of LogFile>.idx
std::string logIdxPath(const config::ModuleConfig& mod);

struct logIdx {
  int64_t offset = 0;
  uint64_t inode = 0;
};
// Missing, unreadable or garbled parts count as 0. So does an index that is not a
// regular file of at most kMaxStateFileBytes (a link, a FIFO, a device, a huge file);
// `problem` then says why.
logIdx loadLogIdx(const std::string& path, std::string* problem = nullptr);
// "<offset> <inode>", no line end, mode 0644, replaced atomically.
kestrin::Status saveLogIdx(const std::string& path, int64_t offset, uint64_t inode);

}  // namespace kestrin::agent::module
