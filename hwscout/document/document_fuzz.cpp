// Feeds arbitrary bytes to the text parsers and the document writer; the document
// must stay well formed, hold only what XML 1.0 allows, and every CDATA section must
// give back the text it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "common/xml.h"
#include "common/strings.h"
#include "hwscout/collector/linux_facts.h"
#include "hwscout/collector/netaddr.h"
#include "hwscout/diagnostics/logger.h"
#include "hwscout/document/document.h"

using namespace kestrin::hwscout;

namespace {

// Undoes CDATASection(): drops the wrapper and joins split sections.
std::string uncdata(const std::string& s) {
  const std::string open = "<![CDATA[", close = "]]>";
  if (s.size() < open.size() + close.size() || s.rfind(open, 0) != 0) std::abort();
  return kestrin::ReplaceAll(s.substr(open.size(), s.size() - open.size() - close.size()), "]]]]><![CDATA[>", "]]>");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  std::map<std::string, std::string> fields;
  for (const std::string& line : kestrin::Split(text, "\n")) applyAddressFields(line, fields);
  parseMountInfo(text);
  parseCpuInfo(text);
  parseMemTotal(text);
  std::string clean = sanitize(text);
  if (clean.find('\n') != std::string::npos || clean.find('\r') != std::string::npos) std::abort();

  if (uncdata(kestrin::CDATASection(text)) != text) std::abort();
  Module module{"Fuzz", {{text, text}}, {Record{{{"vqs_object_unique_id", text}}}}};
  std::string doc = RenderDocument(Inventory{{module}});
  if (doc.rfind("<extended_data>\n", 0) != 0) std::abort();
  if (doc.size() < 17 || doc.compare(doc.size() - 17, 17, "</extended_data>\n") != 0) std::abort();
  // Whatever the hardware said, the document holds only what XML 1.0 allows.
  if (kestrin::ValidXMLText(doc) != doc) std::abort();
  return 0;
}
