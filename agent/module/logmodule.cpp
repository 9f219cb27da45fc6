#include "agent/module/logmodule.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "common/xml.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace kestrin::agent::module {
namespace {

constexpr std::string_view kDefaultTemporal = "/var/spool/kestrin";
constexpr size_t kReadChunk = 1 << 20;

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

std::unique_ptr<re2::RE2> compileFilter(std::string_view pattern, bool never_nl = false) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_never_nl(never_nl);
  auto re = std::make_unique<re2::RE2>(piece(pattern), options);
  if (!re->ok()) return nullptr;
  return re;
}

// A pattern whose matches inside one line are also found by searching a whole
// block of lines in multi-line mode: nothing in it refers to the ends of the
// whole text or changes the flags. Every line found that way is matched again
// on its own, so the block search only has to find a superset.
bool blockSearchable(std::string_view pattern) {
  for (std::string_view unsafe : {"(?", "\\A", "\\z", "\\C", "$"}) {
    if (pattern.find(unsafe) != std::string_view::npos) return false;
  }
  return true;
}

// Sixteen bytes at a time in the compiler's portable vector type (SSE2 on
// x86-64, NEON on arm64). A comparison yields 0xff in every byte that is equal.
using byteVec = uint8_t __attribute__((vector_size(16)));
constexpr size_t kVecBytes = sizeof(byteVec);

byteVec loadVec(const char* p) {
  byteVec v;
  std::memcpy(&v, p, kVecBytes);
  return v;
}

byteVec splatVec(uint8_t b) {
  byteVec v;
  std::memset(&v, b, kVecBytes);
  return v;
}

// The two halves of a comparison result; byte i of the vector is byte i % 8 of
// half i / 8 in memory order.
template <typename Vec>
void splitVec(const Vec& v, uint64_t& lo, uint64_t& hi) {
  static_assert(sizeof(Vec) == 16);
  std::memcpy(&lo, &v, 8);
  std::memcpy(&hi, reinterpret_cast<const char*>(&v) + 8, 8);
}

// Index in memory order of the first or the last non-zero byte of a non-zero word.
size_t firstSetByte(uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(w)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(w)) / 8;
  }
}
size_t lastSetByte(uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    return 7 - static_cast<size_t>(std::countl_zero(w)) / 8;
  } else {
    return 7 - static_cast<size_t>(std::countr_zero(w)) / 8;
  }
}
// `w` with byte i in memory order cleared.
uint64_t clearByte(uint64_t w, size_t i) {
  size_t shift = std::endian::native == std::endian::little ? 8 * i : 8 * (7 - i);
  return w & ~(uint64_t{0xff} << shift);
}

// The last `c` in [p, p+n), or null. (memrchr is a GNU extension.)
const char* findLast(const char* p, size_t n, char c) {
  const byteVec want = splatVec(static_cast<uint8_t>(c));
  size_t i = n;
  while (i >= kVecBytes) {
    i -= kVecBytes;
    uint64_t lo, hi;
    splitVec(loadVec(p + i) == want, lo, hi);
    if (hi != 0) return p + i + 8 + lastSetByte(hi);
    if (lo != 0) return p + i + lastSetByte(lo);
  }
  while (i > 0) {
    if (p[--i] == c) return p + i;
  }
  return nullptr;
}

// A filter that is a plain literal of printable ASCII, found with ASCII case
// folding: a letter byte matches when (byte | 0x20) equals its lower case, any
// other byte only itself. RE2's case folding agrees with that for every
// printable ASCII character except k and s, which also fold with U+212A KELVIN
// SIGN and U+017F LATIN SMALL LETTER LONG S. A literal with those letters is
// searched for its longest run without them, and every line found that way is
// matched again with the regular expression.
class literalFilter {
 public:
  static std::optional<literalFilter> forPattern(std::string_view pattern) {
    // The filters are case-insensitive already; a leading (?i) changes nothing.
    while (pattern.substr(0, 4) == "(?i)") pattern.remove_prefix(4);
    if (pattern.empty()) return std::nullopt;
    size_t run_start = 0, best_start = 0, best_size = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(pattern[i]);
      if (c < 0x20 || c > 0x7e || std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) {
        return std::nullopt;
      }
      if (unicodeFolds(c)) {
        run_start = i + 1;
      } else if (i + 1 - run_start > best_size) {
        best_start = run_start;
        best_size = i + 1 - run_start;
      }
    }
    if (best_size == 0) return std::nullopt;
    return literalFilter(pattern.substr(best_start, best_size), best_size == pattern.size());
  }

  // True when a line holding the literal matches the filter and every other
  // line does not; otherwise a hit only makes a line a candidate.
  bool exact() const { return exact_; }

  // The first occurrence in [p, end), or null.
  const char* find(const char* p, const char* end) const {
    const size_t m = needle_.size();
    if (static_cast<size_t>(end - p) < m) return nullptr;
    const char* last_start = end - m;  // the last position where the literal fits
    // Candidates are the positions where the first and the last byte of the
    // literal both fit; only those are compared in full.
    if (static_cast<size_t>(end - p) >= m - 1 + kVecBytes) {
      for (; p + (m - 1) + kVecBytes <= end; p += kVecBytes) {
        auto hits = ((loadVec(p) | first_fold_) == first_) &
                    ((loadVec(p + m - 1) | last_fold_) == last_);
        uint64_t halves[2];
        splitVec(hits, halves[0], halves[1]);
        for (size_t h = 0; h < 2; ++h) {
          for (uint64_t w = halves[h]; w != 0;) {
            size_t i = firstSetByte(w);
            w = clearByte(w, i);
            if (matchesAt(p + 8 * h + i)) return p + 8 * h + i;
          }
        }
      }
    }
    for (; p <= last_start; ++p) {
      if (matchesAt(p)) return p;
    }
    return nullptr;
  }

  bool foundIn(std::string_view text) const {
    return find(text.data(), text.data() + text.size()) != nullptr;
  }

 private:
  literalFilter(std::string_view literal, bool exact) : exact_(exact) {
    for (char c : literal) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      needle_.push_back(letter ? static_cast<uint8_t>(c | 0x20) : static_cast<uint8_t>(c));
      fold_.push_back(letter ? 0x20 : 0);
    }
    first_ = splatVec(needle_.front());
    first_fold_ = splatVec(fold_.front());
    last_ = splatVec(needle_.back());
    last_fold_ = splatVec(fold_.back());
  }

  static bool unicodeFolds(unsigned char c) { return c == 'k' || c == 'K' || c == 's' || c == 'S'; }

  bool matchesAt(const char* at) const {
    for (size_t i = 0; i < needle_.size(); ++i) {
      if ((static_cast<uint8_t>(at[i]) | fold_[i]) != needle_[i]) return false;
    }
    return true;
  }

  std::vector<uint8_t> needle_;  // letters in lower case
  std::vector<uint8_t> fold_;    // 0x20 for letters, else 0
  byteVec first_, first_fold_, last_, last_fold_;  // their first and last byte in every lane
  bool exact_;
};

// One line filter or exclude filter.
class lineFilter {
 public:
  lineFilter(std::unique_ptr<re2::RE2> re, std::string_view pattern)
      : re_(std::move(re)), literal_(literalFilter::forPattern(pattern)) {}

  bool matches(std::string_view line) const {
    if (literal_) {
      if (!literal_->foundIn(line)) return false;
      if (literal_->exact()) return true;
    }
    return re2::RE2::PartialMatch(piece(line), *re_);
  }

  const literalFilter* literal() const { return literal_ ? &*literal_ : nullptr; }

 private:
  std::unique_ptr<re2::RE2> re_;
  std::optional<literalFilter> literal_;
};

// Chooses the lines that pass the line filter and none of the exclude filters.
class lineSelector {
 public:
  lineSelector(const config::ModuleConfig& mod, bool raw_lines) {
    if (!mod.LogFilter.empty()) {
      if (auto re = compileFilter("(?i)" + mod.LogFilter)) filter_.emplace(std::move(re), mod.LogFilter);
      // A block search finds candidate lines much faster than one search per line;
      // it is only valid when lines are matched as they are in the file. A literal
      // filter has a faster search of its own.
      if (filter_ && raw_lines && filter_->literal() == nullptr && blockSearchable(mod.LogFilter)) {
        block_filter_ = compileFilter("(?im)" + mod.LogFilter, /*never_nl=*/true);
      }
    }
    for (const std::string& exclude : mod.LogExcludeFilters) {
      // An empty entry would exclude every line; it is a leftover, not a filter.
      if (exclude.empty()) continue;
      if (auto re = compileFilter("(?i)" + exclude)) excludes_.emplace_back(std::move(re), exclude);
    }
  }

  bool selectsAll() const { return !filter_ && excludes_.empty(); }
  const re2::RE2* blockFilter() const { return block_filter_.get(); }
  const literalFilter* literalLineFilter() const { return filter_ ? filter_->literal() : nullptr; }

  bool selects(std::string_view line) const { return matchesFilter(line) && passesExcludes(line); }

  bool matchesFilter(std::string_view line) const { return !filter_ || filter_->matches(line); }

  bool passesExcludes(std::string_view line) const {
    for (const auto& exclude : excludes_) {
      if (exclude.matches(line)) return false;
    }
    return true;
  }

 private:
  std::optional<lineFilter> filter_;
  std::unique_ptr<re2::RE2> block_filter_;
  std::vector<lineFilter> excludes_;
};


std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Start of the first line in [from, to) that is longer than the line limit, or
// `to` when there is none. Lines end with '\n' before `to`.
size_t findOverlongLine(const char* buf, size_t from, size_t to) {
  size_t x = from;
  while (to - x > kMaxLogLineBytes) {
    // The last line feed within the next limit+1 bytes: when there is none, the
    // line starting at x is too long.
    const char* nl = findLast(buf + x, kMaxLogLineBytes + 1, '\n');
    if (nl == nullptr) return x;
    x = static_cast<size_t>(nl - buf) + 1;
  }
  return to;
}

// Reads the lines of an open file from its current position and hands the
// selected ones on. Returns the number of bytes consumed.
class logScanner {
 public:
  logScanner(int fd, lineDecoder* decoder, const lineSelector& selector,
             const std::function<void(std::string_view)>& on_line)
      : fd_(fd), decoder_(decoder), selector_(selector), on_line_(on_line) {}

  kestrin::Result<int64_t> run(const std::string& path) {
    std::vector<char> buf(kReadChunk + kMaxLogLineBytes + 1);
    size_t begin = 0, end = 0;
    int64_t consumed = 0;
    bool eof = false;
    while (!eof) {
      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      ssize_t n = ::read(fd_, buf.data() + end, buf.size() - end);
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("read", path, errno);
      }
      if (n == 0) eof = true;
      end += static_cast<size_t>(n);

      // Whole lines in [begin, complete).
      const char* last_nl = findLast(buf.data() + begin, end - begin, '\n');
      size_t complete = last_nl ? static_cast<size_t>(last_nl - buf.data()) + 1 : begin;
      size_t overlong = findOverlongLine(buf.data(), begin, complete);
      processLines(buf.data(), begin, overlong);
      consumed += static_cast<int64_t>(overlong - begin);
      if (overlong < complete) {
        // The over-long line ends inside this block: skip it, and stop here.
        consumed += static_cast<int64_t>(lineEnd(buf.data(), overlong, complete) - overlong);
        return consumed;
      }
      begin = complete;
      size_t partial = end - begin;
      if (partial > kMaxLogLineBytes) {
        auto skipped = skipRestOfLine(buf, begin, end, path);
        if (!skipped.ok()) return skipped.error();
        return consumed + *skipped;
      }
      if (eof && partial > 0) {
        // A final line without line feed still counts.
        emit(std::string_view(buf.data() + begin, partial));
        consumed += static_cast<int64_t>(partial);
      }
    }
    return consumed;
  }

 private:
  static size_t lineEnd(const char* buf, size_t from, size_t to) {
    const void* nl = ::memchr(buf + from, '\n', to - from);
    return static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1;
  }

  // Reads on past a line that is too long, to the line feed that ends it. Returns
  // the bytes up to and including it, or 0 when the file ends first (the line is
  // then looked at again once it is complete).
  kestrin::Result<int64_t> skipRestOfLine(std::vector<char>& buf, size_t begin, size_t end,
                                          const std::string& path) {
    int64_t skipped = static_cast<int64_t>(end - begin);
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("read", path, errno);
      }
      if (n == 0) return int64_t{0};
      const void* nl = ::memchr(buf.data(), '\n', static_cast<size_t>(n));
      if (nl != nullptr) {
        return skipped + (static_cast<const char*>(nl) - buf.data()) + 1;
      }
      skipped += n;
    }
  }

  void emit(std::string_view raw) {
    std::string_view line = dropCR(raw);
    if (decoder_ != nullptr && !decoder_->passThrough()) {
      std::string decoded = decoder_->decode(line);
      if (selector_.selects(decoded)) on_line_(decoded);
      return;
    }
    if (decoder_ != nullptr) decoder_->countUnchanged(1);
    if (selector_.selectsAll() || selector_.selects(line)) on_line_(line);
  }

  // Lines in [from, to); `to` follows a line feed.
  void processLines(const char* buf, size_t from, size_t to) {
    const bool raw_lines = decoder_ == nullptr || decoder_->passThrough();
    if (const literalFilter* literal = selector_.literalLineFilter(); literal != nullptr && raw_lines) {
      processByLiteralSearch(*literal, buf, from, to);
      return;
    }
    const re2::RE2* block = selector_.blockFilter();
    if (block != nullptr && raw_lines) {
      processByBlockSearch(*block, buf, from, to);
      return;
    }
    size_t x = from;
    while (x < to) {
      size_t e = lineEnd(buf, x, to);
      emit(std::string_view(buf + x, e - 1 - x));
      x = e;
    }
  }

  // Searches the whole block for a literal filter and looks only at the lines
  // where it is found. The literal holds no line feed or carriage return, so a
  // hit lies within the text of one line.
  void processByLiteralSearch(const literalFilter& literal, const char* buf, size_t from, size_t to) {
    size_t x = from;
    while (x < to) {
      const char* hit = literal.find(buf + x, buf + to);
      if (hit == nullptr) {
        countLines(buf, x, to);
        return;
      }
      size_t at = static_cast<size_t>(hit - buf);
      const char* prev_nl = findLast(buf + x, at - x, '\n');
      size_t start = prev_nl ? static_cast<size_t>(prev_nl - buf) + 1 : x;
      countLines(buf, x, start);
      size_t e = lineEnd(buf, at, to);
      std::string_view line = dropCR(std::string_view(buf + start, e - 1 - start));
      if (decoder_ != nullptr) decoder_->countUnchanged(1);
      bool filtered = literal.exact() || selector_.matchesFilter(line);
      if (filtered && selector_.passesExcludes(line)) on_line_(line);
      x = e;
    }
  }

  // Searches the whole block for the filter and looks only at the lines where it
  // is found; the lines in between cannot pass and are only counted. Where most
  // lines match, one search per line is cheaper, so runs of adjacent hits switch
  // to that for a while.
  void processByBlockSearch(const re2::RE2& block, const char* buf, size_t from, size_t to) {
    constexpr int kDenseStreak = 4;
    constexpr int kLinesPerLine = 256;
    re2::StringPiece text(buf, to);
    size_t x = from;
    int streak = 0;
    while (x < to) {
      if (streak >= kDenseStreak) {
        for (int i = 0; i < kLinesPerLine && x < to; ++i) {
          size_t e = lineEnd(buf, x, to);
          emit(std::string_view(buf + x, e - 1 - x));
          x = e;
        }
        streak = 0;
        continue;
      }
      re2::StringPiece found;
      if (!block.Match(text, x, to, re2::RE2::UNANCHORED, &found, 1)) {
        countLines(buf, x, to);
        return;
      }
      size_t at = static_cast<size_t>(found.data() - buf);
      if (at >= to) at = to - 1;
      const char* prev_nl = findLast(buf + x, at - x, '\n');
      size_t start = prev_nl ? static_cast<size_t>(prev_nl - buf) + 1 : x;
      streak = start == x ? streak + 1 : 0;
      countLines(buf, x, start);
      size_t e = lineEnd(buf, start, to);
      std::string_view line = dropCR(std::string_view(buf + start, e - 1 - start));
      if (decoder_ != nullptr) decoder_->countUnchanged(1);
      // A match that lies within the line's text is a match of the line itself
      // (its neighbours, a line feed or the start of the block, look like the ends
      // of a text to every construct the block search allows); one that reaches
      // into the dropped carriage return is checked again on the line alone.
      bool filtered = found.data() + found.size() <= line.data() + line.size() ||
                      selector_.selects(line);
      if (filtered && selector_.passesExcludes(line)) on_line_(line);
      x = e;
    }
  }

  void countLines(const char* buf, size_t from, size_t to) {
    if (decoder_ == nullptr || from >= to) return;
    int64_t lines = 0;
    for (size_t x = from; x < to; x = lineEnd(buf, x, to)) ++lines;
    decoder_->countUnchanged(lines);
  }

  int fd_;
  lineDecoder* decoder_;
  const lineSelector& selector_;
  const std::function<void(std::string_view)>& on_line_;
};

}  // namespace

std::string sanitizeIdxName(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size() && out.size() < 64) {
    auto [rune, size] = utf8::Decode(name.substr(i));
    bool keep = (rune >= 'a' && rune <= 'z') || (rune >= 'A' && rune <= 'Z') ||
                (rune >= '0' && rune <= '9') || rune == '_' || rune == '-';
    out += keep ? static_cast<char>(rune) : '_';
    i += size == 0 ? 1 : size;
  }
  return out;
}

std::string logIdxPath(const config::ModuleConfig& mod) {
  std::string dir = mod.Temporal.empty() ? std::string(kDefaultTemporal) : mod.Temporal;
  std::string file = sanitizeIdxName(mod.Name) + "_" + paths::Base(mod.LogFile) + ".idx";
  return paths::Join({dir, file});
}

logIdx loadLogIdx(const std::string& path, std::string* problem) {
  logIdx idx;
  auto content = ReadRegularFile(path, kMaxStateFileBytes);
  if (!content.ok()) {
    if (problem != nullptr && !content.error().Is(ErrorKind::kNotFound)) *problem = content.error().message();
    return idx;
  }
  std::vector<std::string> words = Fields(*content);
  if (words.size() < 2) return idx;
  idx.offset = ParseInt(words[0], 10).value_or(0);
  // The inode is unsigned: a leading sign is not part of it.
  if (!words[1].empty() && words[1][0] != '-' && words[1][0] != '+') {
    uint64_t inode = 0;
    bool valid = true;
    for (char c : words[1]) {
      if (c < '0' || c > '9' || inode > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
        valid = false;
        break;
      }
      inode = inode * 10 + static_cast<uint64_t>(c - '0');
    }
    idx.inode = valid ? inode : 0;
  }
  return idx;
}

kestrin::Status saveLogIdx(const std::string& path, int64_t offset, uint64_t inode) {
  AtomicWriteOptions options;
  options.mode = 0644;
  return AtomicWriteFile(path, Sprintf("%d %d", offset, inode), options);
}

kestrin::Status scanLogFile(lineDecoder* decoder, const config::ModuleConfig& mod,
                            const std::function<void(std::string_view line)>& on_line,
                            LogIndexUpdate index_update, std::vector<std::string>* warnings) {
  if (mod.LogFile.empty()) return OkStatus();
  const std::string& path = mod.LogFile;
  const std::string idx_path = logIdxPath(mod);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OkStatus();
    return PathError("stat", path, errno);
  }
  // A pipe or device would block the worker or never end.
  if (!S_ISREG(st.st_mode)) return Errorf("%q is not a regular file", path);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  kestrin::UniqueFd closer(fd);
  // What is read is the opened file, even if the path was replaced meanwhile.
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  const uint64_t inode = static_cast<uint64_t>(st.st_ino);

  std::string problem;
  logIdx idx = loadLogIdx(idx_path, &problem);
  if (!problem.empty() && warnings != nullptr) {
    warnings->push_back(Sprintf("module %q index file not used, reading from the start: %s", mod.Name, problem));
  }
  int64_t start = idx.offset;
  if (idx.inode != inode || static_cast<int64_t>(st.st_size) < start || start < 0) start = 0;
  if (start > 0 && ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    start = 0;
    (void)::lseek(fd, 0, SEEK_SET);
  }

  lineSelector selector(mod, decoder == nullptr || decoder->passThrough());
  logScanner scanner(fd, decoder, selector, on_line);
  auto consumed = scanner.run(path);
  if (!consumed.ok()) return consumed.error();
  // An index that cannot be written only means reading from the start next time.
  if (index_update == LogIndexUpdate::kSave) (void)saveLogIdx(idx_path, start + *consumed, inode);
  return OkStatus();
}

kestrin::Result<std::vector<std::string>> grepLogFile(lineDecoder* decoder,
                                                      const config::ModuleConfig& mod) {
  std::vector<std::string> lines;
  auto st = scanLogFile(decoder, mod, [&](std::string_view line) { lines.emplace_back(line); });
  if (!st.ok()) return st.error();
  return lines;
}

kestrin::Status executeLoggerModule(const Context& ctx, const config::ModuleConfig& mod,
                                    ModuleResult& result) {
  const bool ships_lines = mod.Type == "log";
  std::optional<lineDecoder> decoder;
  if (ships_lines) {
    auto charset = parseLogCharset(mod.LogCharset, mod.LogCharsetFallback);
    if (!charset.ok()) {
      result.Warnings.push_back(
          Sprintf("module %q: %v; using %s", mod.Name, charset.error(), "utf-8"));
      decoder.emplace(logCharset{"utf-8", false, {}});
    } else {
      decoder.emplace(*charset);
    }
  }

  // Count-only types never hold the lines, whatever the size of the file.
  int64_t count = 0;
  std::string joined;
  const bool keeps_text = mod.Type != "generic_data" && mod.Type != "generic_proc";
  auto st = scanLogFile(
      decoder ? &*decoder : nullptr, mod,
      [&](std::string_view line) {
        if (keeps_text) {
          if (!ships_lines && count > 0) joined += '\n';
          joined.append(line.data(), line.size());
          if (ships_lines) joined += '\n';
        }
        ++count;
      },
      ctx.WritesStateFiles() ? LogIndexUpdate::kSave : LogIndexUpdate::kLeave, &result.Warnings);
  if (!st.ok()) return Errorf("logger module %q: %w", mod.Name, st.error());

  if (decoder) {
    for (auto& w : decoder->warnings(mod.LogFile)) result.Warnings.push_back(std::move(w));
    if (std::string summary = decoder->summary(mod.LogFile); !summary.empty()) {
      debugLogf(ctx, "%s", summary);
    }
  }

  if (ships_lines) {
    std::string data = Base64Encode(joined);
    std::string source_type = mod.SourceType.empty() ? "syslog" : mod.SourceType;
    result.IsLogModule = true;
    // The fragment is copied verbatim into the data document, so a "]]>" in a
    // configured text must not end its CDATA section early.
    result.LogModuleXML = Sprintf(
        "<log_module>\n\t<source><![CDATA[%s]]></source>\n\t<type><![CDATA[%s]]></type>\n\t"
        "<source_type><![CDATA[%s]]></source_type>\n\t<encoding>base64</encoding>\n\t"
        "<data><![CDATA[%s]]></data>\n</log_module>\n",
        SplitCDATAEnd(mod.Name), SplitCDATAEnd(mod.Type), SplitCDATAEnd(source_type), data);
  } else if (mod.Type == "generic_data") {
    result.Data = std::to_string(count);
  } else if (mod.Type == "generic_proc") {
    result.Data = std::string(count > 0 ? "1" : "0");
  } else {
    result.Data = std::move(joined);
  }
  result.Executed = true;
  return OkStatus();
}

}  // namespace kestrin::agent::module
