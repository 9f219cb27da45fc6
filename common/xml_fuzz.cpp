// ValidXMLText on arbitrary bytes: what it returns must be fit for an XML 1.0 document
// (valid UTF-8 without the characters XML forbids, or no forbidden control byte in
// another encoding), text that already was stays unchanged, and the CDATA split keeps
// the text readable.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "common/xml.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool validUTF8Document(std::string_view text) {
  while (!text.empty()) {
    auto [rune, size] = kestrin::utf8::Decode(text);
    if (rune == kestrin::utf8::kRuneError && size == 1) return false;
    if (rune == 0xfffe || rune == 0xffff) return false;
    text.remove_prefix(size);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using kestrin::XMLEncoding;

  const std::string utf8 = kestrin::ValidXMLText(text, XMLEncoding::kUTF8);
  Check(validUTF8Document(utf8));
  Check(kestrin::FindForbiddenXMLControl(utf8) == std::string_view::npos);
  Check(utf8.size() <= 3 * text.size());
  Check(kestrin::ValidXMLText(utf8, XMLEncoding::kUTF8) == utf8);
  if (validUTF8Document(text) && kestrin::FindForbiddenXMLControl(text) == std::string_view::npos) {
    Check(utf8 == text);
  }

  const std::string other = kestrin::ValidXMLText(text, XMLEncoding::kOther);
  Check(other.size() == text.size());
  Check(kestrin::FindForbiddenXMLControl(other) == std::string_view::npos);
  for (size_t i = 0; i < text.size(); ++i) Check(other[i] == text[i] || other[i] == '?');

  // Read as a parser reads it (each section ends at its first "]]>"), the split text
  // is the text.
  const std::string section = kestrin::CDATASection(utf8);
  std::string_view rest(section);
  std::string read;
  while (!rest.empty()) {
    Check(rest.substr(0, 9) == "<![CDATA[");
    rest.remove_prefix(9);
    const size_t end = rest.find("]]>");
    Check(end != std::string_view::npos);
    read.append(rest.substr(0, end));
    rest.remove_prefix(end + 3);
  }
  Check(read == utf8);
  return 0;
}
