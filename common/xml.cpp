#include "common/xml.h"

#include "common/strings.h"
#include "common/utf8.h"

namespace kestrin {

namespace {

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";  // U+FFFD

bool forbiddenControl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

bool allowedRune(char32_t r) { return r != 0xfffe && r != 0xffff; }

// The length of the leading part of `text` that is kept unchanged.
size_t validPrefix(std::string_view text, XMLEncoding encoding) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 || encoding == XMLEncoding::kOther) {
      if (forbiddenControl(c)) return i;
      ++i;
      continue;
    }
    auto [rune, size] = utf8::Decode(text.substr(i));
    if ((rune == utf8::kRuneError && size == 1) || !allowedRune(rune)) return i;
    i += size;
  }
  return i;
}

}  // namespace

std::string SplitCDATAEnd(std::string_view text) { return ReplaceAll(text, "]]>", "]]]]><![CDATA[>"); }

std::string CDATASection(std::string_view text) { return "<![CDATA[" + SplitCDATAEnd(text) + "]]>"; }

std::string ValidXMLText(std::string_view text, XMLEncoding encoding) {
  size_t keep = validPrefix(text, encoding);
  if (keep == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  while (true) {
    out.append(text.substr(0, keep));
    text.remove_prefix(keep);
    if (text.empty()) break;
    // text[0] starts a character that has to go: a control byte, a byte that is no
    // part of valid UTF-8, or U+FFFE/U+FFFF (three bytes).
    size_t bad = 1;
    if (encoding == XMLEncoding::kUTF8) {
      auto [rune, size] = utf8::Decode(text);
      if (rune != utf8::kRuneError) bad = size;
      out.append(kReplacementUTF8);
    } else {
      out.push_back('?');
    }
    text.remove_prefix(bad);
    keep = validPrefix(text, encoding);
  }
  return out;
}

size_t FindForbiddenXMLControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (forbiddenControl(static_cast<unsigned char>(text[i]))) return i;
  }
  return std::string_view::npos;
}

}  // namespace kestrin
