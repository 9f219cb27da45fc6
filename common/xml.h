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

}  // namespace kestrin
