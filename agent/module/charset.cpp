#include "agent/module/charset.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace kestrin::agent::module {
namespace {

constexpr std::string_view kUTF8 = "utf-8";
constexpr std::string_view kAuto = "auto";

struct alias {
  std::string_view from, to;
};
constexpr alias kAliases[] = {
    {"utf8", "utf-8"},           {"latin1", "iso-8859-1"},  {"latin-1", "iso-8859-1"},
    {"iso8859-1", "iso-8859-1"}, {"latin2", "iso-8859-2"},  {"koi8r", "koi8-r"},
    {"koi8u", "koi8-u"},         {"mac", "macintosh"},      {"mac-cyrillic", "macintosh-cyrillic"},
    {"windows-cyrillic", "cp1251"},
};

// UTF-8 bytes of every table entry, built once per page so that decoding is a
// table copy per byte.
struct encodedPage {
  std::array<std::array<char, 4>, 256> bytes;
  std::array<uint8_t, 256> length;
};

const encodedPage& encodedFor(const codePage& page) {
  static const std::vector<encodedPage> encoded = [] {
    std::vector<encodedPage> all(codePages().size());
    for (size_t p = 0; p < codePages().size(); ++p) {
      for (int b = 0; b < 256; ++b) {
        std::string s;
        utf8::Append(s, codePages()[p].runes[b]);
        all[p].length[b] = static_cast<uint8_t>(s.size());
        std::memcpy(all[p].bytes[b].data(), s.data(), s.size());
      }
    }
    return all;
  }();
  return encoded[static_cast<size_t>(&page - codePages().data())];
}

}  // namespace

const codePage* findCodePage(std::string_view name) {
  const auto& pages = codePages();
  auto it = std::lower_bound(pages.begin(), pages.end(), name,
                             [](const codePage& p, std::string_view n) { return p.name < n; });
  if (it == pages.end() || it->name != name) return nullptr;
  return &*it;
}

std::string supportedCharsetList() {
  std::vector<std::string> names;
  for (const auto& page : codePages()) names.emplace_back(page.name);
  std::sort(names.begin(), names.end());
  return Join(names, ", ");
}

std::vector<std::string> defaultCharsetFallbacks() { return {"cp1251", "cp1252"}; }

kestrin::Result<std::string> normalizeCharset(std::string_view name) {
  std::string n = ToLower(TrimSpace(name));
  for (const auto& a : kAliases) {
    if (n == a.from) {
      n = std::string(a.to);
      break;
    }
  }
  for (std::string_view prefix : {std::string_view("windows-"), std::string_view("ibm")}) {
    if (HasPrefix(n, prefix)) {
      std::string page = "cp" + n.substr(prefix.size());
      if (findCodePage(page) != nullptr) {
        n = page;
        break;
      }
    }
  }
  if (n == kUTF8 || n == kAuto || findCodePage(n) != nullptr) return n;
  if (HasPrefix(n, "utf-16") || HasPrefix(n, "utf16")) {
    return Errorf("charset %q is not supported; the contract is UTF-8 and single-byte code pages",
                  name);
  }
  return Errorf("unsupported charset %q; use %s, %s or a supported single-byte code page (%s)",
                name, kUTF8, kAuto, supportedCharsetList());
}

kestrin::Result<logCharset> parseLogCharset(std::string_view charset, std::string_view fallback) {
  logCharset out;
  if (TrimSpace(charset).empty()) {
    out.name = std::string(kUTF8);
  } else {
    auto name = normalizeCharset(charset);
    if (!name.ok()) return Errorf("module_log_charset: %w", name.error());
    out.name = *name;
  }
  bool fallback_blank = TrimSpace(fallback).empty();
  if (out.name == kAuto) {
    out.automatic = true;
    if (fallback_blank) {
      out.fallbacks = defaultCharsetFallbacks();
      return out;
    }
    for (const std::string& part : Split(fallback, ",")) {
      auto page = normalizeCharset(part);
      if (!page.ok()) return Errorf("module_log_charset_fallback: %w", page.error());
      if (*page == kAuto || *page == kUTF8) {
        return Errorf("module_log_charset_fallback %q is not a single-byte charset",
                      TrimSpace(part));
      }
      out.fallbacks.push_back(*page);
    }
    return out;
  }
  if (!fallback_blank) {
    return Errorf("module_log_charset_fallback is only valid together with module_log_charset %s",
                  kAuto);
  }
  return out;
}

decodedText decodeStrict(std::string_view bytes, const codePage& page) {
  const encodedPage& enc = encodedFor(page);
  decodedText out;
  out.text.reserve(bytes.size() + bytes.size() / 2);
  for (unsigned char b : bytes) {
    if (page.runes[b] == utf8::kRuneError) out.clean = false;
    out.text.append(enc.bytes[b].data(), enc.length[b]);
  }
  return out;
}

decodedText decodeStrict(std::string_view bytes, std::string_view page) {
  const codePage* p = findCodePage(page);
  if (p == nullptr) return decodedText{"", false};
  return decodeStrict(bytes, *p);
}

bool isValidUTF8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [rune, size] = utf8::Decode(bytes.substr(i));
    if (rune == utf8::kRuneError && size <= 1) return false;
    i += size;
  }
  return true;
}

lineDecoder::lineDecoder(logCharset charset) : charset_(std::move(charset)) {
  if (charset_.automatic) {
    if (charset_.fallbacks.empty()) charset_.fallbacks = defaultCharsetFallbacks();
    for (const auto& name : charset_.fallbacks) {
      if (const codePage* page = findCodePage(name)) pages_.push_back(page);
    }
  } else if (const codePage* page = findCodePage(charset_.name)) {
    pages_.push_back(page);
  }
}

std::string lineDecoder::decode(std::string_view line) {
  if (charset_.automatic) {
    if (isValidUTF8(line) || pages_.empty()) {
      ++utf8_lines_;
      return std::string(line);
    }
    decodedText last;
    for (const codePage* page : pages_) {
      last = decodeStrict(line, *page);
      if (last.clean) {
        ++converted_[std::string(page->name)];
        return std::move(last.text);
      }
    }
    ++replaced_;
    return std::move(last.text);
  }
  if (pages_.empty()) {
    ++utf8_lines_;
    return std::string(line);
  }
  decodedText out = decodeStrict(line, *pages_.front());
  if (out.clean) {
    ++converted_[std::string(pages_.front()->name)];
  } else {
    ++replaced_;
  }
  return std::move(out.text);
}

std::vector<std::string> lineDecoder::warnings(std::string_view file) const {
  if (replaced_ == 0) return {};
  if (charset_.automatic) {
    return {Sprintf(
        "log module file %s: %d lines are not valid in any of %s; undefined bytes replaced with "
        "U+FFFD",
        file, replaced_, Join(charset_.fallbacks, ", "))};
  }
  return {Sprintf("log module file %s: %d lines have bytes undefined in %s; replaced with U+FFFD",
                  file, replaced_, charset_.name)};
}

std::string lineDecoder::summary(std::string_view file) const {
  if (charset_.name == kUTF8) return "";
  bool any_converted = false;
  for (const auto& [page, count] : converted_) any_converted = any_converted || count > 0;
  if (!any_converted && replaced_ == 0 && !(charset_.automatic && utf8_lines_ > 0)) return "";
  std::vector<std::string> parts;
  auto count_of = [&](const std::string& page) {
    auto it = converted_.find(page);
    return it == converted_.end() ? int64_t{0} : it->second;
  };
  if (charset_.automatic) {
    parts.push_back(Sprintf("%d utf-8", utf8_lines_));
    std::vector<std::string> seen;
    for (const auto& page : charset_.fallbacks) {
      if (std::find(seen.begin(), seen.end(), page) != seen.end()) continue;
      seen.push_back(page);
      if (int64_t n = count_of(page); n > 0) parts.push_back(Sprintf("%d converted from %s", n, page));
    }
  } else if (int64_t n = count_of(charset_.name); n > 0) {
    parts.push_back(Sprintf("%d converted from %s", n, charset_.name));
  }
  if (replaced_ > 0) parts.push_back(Sprintf("%d with replacement characters", replaced_));
  return Sprintf("log charset %s in %s: %s", charset_.name, file, Join(parts, ", "));
}

}  // namespace kestrin::agent::module
