// Text encodings of watched log files: the charset names a module may give, the
// built-in single-byte code pages, and the per-run line decoder that turns log
// lines into UTF-8 and counts what it did.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrin::agent::module {

// One single-byte code page: the Unicode character of every byte (U+FFFD where
// the page leaves the byte undefined).
struct codePage {
  std::string_view name;
  std::array<char32_t, 256> runes;
};
// The built-in pages, sorted by name; generated into charset_tables.cpp.
const std::vector<codePage>& codePages();
// Null when `name` is not a supported page.
const codePage* findCodePage(std::string_view name);

struct logCharset {
  std::string name;  // "utf-8", "auto" or a code page
  bool automatic = false;
  std::vector<std::string> fallbacks;  // pages tried in order in automatic mode
};

// module_log_charset and module_log_charset_fallback together.
kestrin::Result<logCharset> parseLogCharset(std::string_view charset, std::string_view fallback);
// Aliases, "windows-NNNN"/"ibmNNN" spellings, and the supported names.
kestrin::Result<std::string> normalizeCharset(std::string_view name);
// The supported code page names, sorted, joined by ", ".
std::string supportedCharsetList();

std::vector<std::string> defaultCharsetFallbacks();

struct decodedText {
  std::string text;
  bool clean = true;  // no byte decoded to U+FFFD
};
// Maps every byte through the page; an unknown page decodes nothing (clean false).
decodedText decodeStrict(std::string_view bytes, std::string_view page);
decodedText decodeStrict(std::string_view bytes, const codePage& page);

bool isValidUTF8(std::string_view bytes);

class lineDecoder {
 public:
  // An automatic decoder without fallbacks gets the default ones.
  explicit lineDecoder(logCharset charset);

  std::string decode(std::string_view line);
  // Counts lines that a pass-through decoder left as they were without looking at them.
  void countUnchanged(int64_t lines) { utf8_lines_ += lines; }
  std::vector<std::string> warnings(std::string_view file) const;
  std::string summary(std::string_view file) const;

  // Decoding that leaves every line unchanged (fixed utf-8).
  bool passThrough() const { return !charset_.automatic && pages_.empty(); }
  const logCharset& charset() const { return charset_; }
  int64_t utf8Lines() const { return utf8_lines_; }
  int64_t replaced() const { return replaced_; }
  const std::map<std::string, int64_t>& converted() const { return converted_; }

 private:
  logCharset charset_;
  std::vector<const codePage*> pages_;  // the fixed page, or the fallbacks
  int64_t utf8_lines_ = 0;
  int64_t replaced_ = 0;
  std::map<std::string, int64_t> converted_;
};

}  // namespace kestrin::agent::module
