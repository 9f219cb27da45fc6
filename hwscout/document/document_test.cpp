#include "hwscout/document/document.h"

#include <gtest/gtest.h>

namespace kestrin::hwscout {
namespace {

std::vector<std::string> moduleOrder(const std::string& doc) {
  std::vector<std::string> names;
  const std::string open = "<name><![CDATA[";
  for (size_t p = doc.find(open); p != std::string::npos; p = doc.find(open, p + 1)) {
    size_t start = p + open.size();
    names.push_back(doc.substr(start, doc.find("]]></name>", start) - start));
  }
  return names;
}

Module simple(std::string name) { return Module{std::move(name), {{"k", "v"}}, {}}; }

TEST(HwscoutDocument, EmptyInventory) {
  EXPECT_EQ(RenderDocument(Inventory{}), "<extended_data>\n</extended_data>\n");
  // Modules with nothing worth writing are left out.
  Inventory inv{{Module{"", {{"a", "b"}}, {}}, Module{"CPU", {{"a", ""}, {"", "b"}}, {Record{{{"x", ""}}}}}}};
  EXPECT_EQ(RenderDocument(inv), "<extended_data>\n</extended_data>\n");
}

TEST(HwscoutDocument, ExactLayout) {
  Inventory inv{{Module{
      "Storage",
      {{"available_space_total", "1 GB"}},
      {Record{{{"vqs_object_unique_id", "disk4"}, {"description", "disk4"}}},
       Record{{{"vqs_object_unique_id", "disk3"}, {"empty", ""}, {"description", "disk3"}}}},
  }}};
  EXPECT_EQ(RenderDocument(inv),
            "<extended_data>\n"
            "\t<extended_data_module>\n"
            "\t\t<name><![CDATA[Storage]]></name>\n"
            "\t\t<category><![CDATA[hardware]]></category>\n"
            "\t\t<datalist>\n"
            "\t\t\t<data>\n"
            "\t\t\t\t<field name=\"available_space_total\"><![CDATA[1 GB]]></field>\n"
            "\t\t\t</data>\n"
            "\t\t\t<data>\n"
            "\t\t\t\t<field name=\"description\"><![CDATA[disk3]]></field>\n"
            "\t\t\t\t<field name=\"vqs_object_unique_id\"><![CDATA[disk3]]></field>\n"
            "\t\t\t</data>\n"
            "\t\t\t<data>\n"
            "\t\t\t\t<field name=\"description\"><![CDATA[disk4]]></field>\n"
            "\t\t\t\t<field name=\"vqs_object_unique_id\"><![CDATA[disk4]]></field>\n"
            "\t\t\t</data>\n"
            "\t\t</datalist>\n"
            "\t</extended_data_module>\n"
            "</extended_data>\n");
}

TEST(HwscoutDocument, EscapingAndCDATASplit) {
  EXPECT_EQ(escapeFieldName("a&\"<>'b"), "a&amp;&quot;&lt;&gt;'b");
  std::string doc = RenderDocument(Inventory{{Module{"RAM", {{"x<y", "v]]>w"}}, {}}}});
  EXPECT_NE(doc.find("<field name=\"x&lt;y\"><![CDATA[v]]]]><![CDATA[>w]]></field>"), std::string::npos) << doc;
}

// What XML 1.0 forbids even in CDATA (control bytes, invalid UTF-8) is replaced, in
// names and values alike; everything else stays as the hardware reported it.
TEST(HwscoutDocument, RepairsTextXMLForbids) {
  const std::string value("AB\0C\xff\tok\xc3\xa9", 10);
  std::string doc = RenderDocument(Inventory{{Module{"Dis\x01plays", {{"ser\x1bial", value}}, {}}}});
  EXPECT_NE(doc.find("<name><![CDATA[Dis\xef\xbf\xbdplays]]></name>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<field name=\"ser\xef\xbf\xbdial\"><![CDATA[AB\xef\xbf\xbd" "C\xef\xbf\xbd\tok\xc3\xa9]]></field>"),
            std::string::npos)
      << doc;
}

TEST(HwscoutDocument, ModuleOrder) {
  Inventory inv{{simple("Zeta"), simple("Network"), simple("Chassis"), simple("Audio"), simple("Alpha"),
                 simple("Device"), simple("Printers"), simple("CPU")}};
  EXPECT_EQ(moduleOrder(RenderDocument(inv)),
            (std::vector<std::string>{"Device", "CPU", "Chassis", "Audio", "Printers", "Alpha", "Network", "Zeta"}));
  // Equal names keep their order.
  Inventory twice{{Module{"X", {{"k", "first"}}, {}}, Module{"X", {{"k", "second"}}, {}}}};
  std::string doc = RenderDocument(twice);
  EXPECT_LT(doc.find("first"), doc.find("second"));
}

TEST(HwscoutDocument, RecordAndFieldOrder) {
  // Without an identifier the key is the sorted name=value pairs; keys compare bytewise.
  Module m{"Network",
           {},
           {Record{{{"name", "b"}}}, Record{{{"vqs_object_unique_id", "B"}}}, Record{{{"name", "a"}, {"z", "1"}}},
            Record{{{"vqs_object_unique_id", "m"}, {"vqs_object_unique_id", "A"}}}}};
  std::string doc = RenderDocument(Inventory{{m}});
  size_t pB = doc.find("[B]"), pm = doc.find("[m]"), pa = doc.find("[a]"), pb = doc.find("[b]");
  EXPECT_LT(pB, pm);  // "B" < "m": the first identifier is the key
  EXPECT_LT(pm, pa);  // "m" < "name=a\0z=1"
  EXPECT_LT(pa, pb);  // "name=a\0z=1" < "name=b"
  // Fields within a block by name, stable for equal names.
  std::string fields = RenderDocument(Inventory{{Module{"RAM", {{"b", "1"}, {"a", "2"}, {"b", "0"}}, {}}}});
  size_t a = fields.find("\"a\""), b1 = fields.find("[1]"), b0 = fields.find("[0]");
  EXPECT_LT(a, b1);
  EXPECT_LT(b1, b0);
}

}  // namespace
}  // namespace kestrin::hwscout
