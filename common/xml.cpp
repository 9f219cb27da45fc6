#include "common/xml.h"

#include "common/strings.h"

namespace kestrin {

std::string SplitCDATAEnd(std::string_view text) { return ReplaceAll(text, "]]>", "]]]]><![CDATA[>"); }

std::string CDATASection(std::string_view text) { return "<![CDATA[" + SplitCDATAEnd(text) + "]]>"; }

}  // namespace kestrin
