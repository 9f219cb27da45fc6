#include "hwscout/document/document.h"

#include <algorithm>
#include <vector>

#include "common/xml.h"
#include "common/strings.h"

namespace kestrin::hwscout {

namespace {

// Modules the server knows come first, in its order; the rest follow by name.
const std::vector<std::string>& knownModuleOrder() {
  static const std::vector<std::string> kOrder = {
      "Device", "CPU", "RAM", "Storage", "Chassis", "Display adapters",
      "Monitors", "Peripherals", "Audio", "Network adapters", "Printers",
  };
  return kOrder;
}

size_t moduleRank(const std::string& name) {
  const auto& order = knownModuleOrder();
  return static_cast<size_t>(std::find(order.begin(), order.end(), name) - order.begin());
}

// Hardware strings are outside text: a control byte or invalid UTF-8 in one would make
// the document (and the agent's data document, which copies it) unreadable, so every
// name and value goes in through ValidXMLText.
bool writable(const Field& f) { return !f.Name.empty() && !f.Value.empty(); }

bool hasWritableField(const std::vector<Field>& fields) {
  return std::any_of(fields.begin(), fields.end(), writable);
}

bool moduleWritten(const Module& m) {
  if (m.Name.empty()) return false;
  if (hasWritableField(m.Fields)) return true;
  return std::any_of(m.Records.begin(), m.Records.end(),
                     [](const Record& r) { return hasWritableField(r.Fields); });
}

std::string recordKey(const Record& r) {
  for (const Field& f : r.Fields) {
    if (f.Name == "vqs_object_unique_id") return f.Value;
  }
  std::vector<std::string> pairs;
  for (const Field& f : r.Fields) pairs.push_back(f.Name + "=" + f.Value);
  std::sort(pairs.begin(), pairs.end());
  return Join(pairs, std::string_view("\0", 1));
}

void writeBlock(const std::vector<Field>& fields, std::string& out) {
  std::vector<const Field*> shown;
  for (const Field& f : fields) {
    if (writable(f)) shown.push_back(&f);
  }
  if (shown.empty()) return;
  std::stable_sort(shown.begin(), shown.end(), [](const Field* a, const Field* b) { return a->Name < b->Name; });
  out += "\t\t\t<data>\n";
  for (const Field* f : shown) {
    out += "\t\t\t\t<field name=\"" + escapeFieldName(ValidXMLText(f->Name)) + "\">" +
           CDATASection(ValidXMLText(f->Value)) + "</field>\n";
  }
  out += "\t\t\t</data>\n";
}

}  // namespace

std::string escapeFieldName(std::string_view name) {
  std::string out;
  for (char c : name) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RenderDocument(const Inventory& inventory) {
  std::vector<const Module*> modules;
  for (const Module& m : inventory.Modules) {
    if (moduleWritten(m)) modules.push_back(&m);
  }
  std::stable_sort(modules.begin(), modules.end(), [](const Module* a, const Module* b) {
    size_t ra = moduleRank(a->Name), rb = moduleRank(b->Name);
    if (ra != rb) return ra < rb;
    return ra == knownModuleOrder().size() && a->Name < b->Name;
  });

  std::string out = "<extended_data>\n";
  for (const Module* m : modules) {
    out += "\t<extended_data_module>\n";
    out += "\t\t<name>" + CDATASection(ValidXMLText(m->Name)) + "</name>\n";
    out += "\t\t<category><![CDATA[hardware]]></category>\n";
    out += "\t\t<datalist>\n";
    writeBlock(m->Fields, out);
    std::vector<std::pair<std::string, const Record*>> records;
    for (const Record& r : m->Records) records.emplace_back(recordKey(r), &r);
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, r] : records) writeBlock(r->Fields, out);
    out += "\t\t</datalist>\n";
    out += "\t</extended_data_module>\n";
  }
  out += "</extended_data>\n";
  return out;
}

}  // namespace kestrin::hwscout
