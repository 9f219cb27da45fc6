// XML pieces shared by the documents our programs write.
#pragma once

#include <string>
#include <string_view>

namespace kestrin {

// A whole CDATA section holding `text`: every "]]>" in it is split as
// "]]]]><![CDATA[>", so the text reads back unchanged whatever it contains.
std::string CDATASection(std::string_view text);

// The inside of such a section: `text` with every "]]>" split.
std::string SplitCDATAEnd(std::string_view text);

// How the text of a document is encoded, as its declaration names it.
enum class XMLEncoding {
  kUTF8,
  // Any other encoding whose first 128 codes are ASCII (ISO-8859-x, the Windows code
  // pages, ...): the text is taken as bytes of it, each of which stands for a character.
  kOther,
};

// `text` made fit for the character data of an XML 1.0 document. XML forbids the
// control characters below U+0020 other than tab, line feed and carriage return, and
// U+FFFE and U+FFFF, even inside CDATA, where nothing can be escaped; in a UTF-8
// document so is every byte that is no part of a valid UTF-8 sequence. Each of them
// becomes U+FFFD in UTF-8 (one per invalid byte), or '?' in another encoding, where
// only the control bytes are replaced. Everything else is kept as it is.
std::string ValidXMLText(std::string_view text, XMLEncoding encoding = XMLEncoding::kUTF8);

// The offset of the first control character that XML 1.0 forbids in every encoding
// (below U+0020, other than tab, line feed and carriage return), or npos.
size_t FindForbiddenXMLControl(std::string_view text);

}  // namespace kestrin
