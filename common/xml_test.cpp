#include "common/xml.h"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(CDATASectionTest, SplitsEveryEndMarker) {
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c : {Case{"", "<![CDATA[]]>"}, Case{"a <&> b", "<![CDATA[a <&> b]]>"},
                        Case{"x]]>y]]>", "<![CDATA[x]]]]><![CDATA[>y]]]]><![CDATA[>]]>"},
                        Case{"]]]>>", "<![CDATA[]]]]]><![CDATA[>>]]>"}}) {
    EXPECT_EQ(CDATASection(c.text), c.want) << c.text;
  }
  EXPECT_EQ(SplitCDATAEnd("a]]>b"), "a]]]]><![CDATA[>b");
}

}  // namespace
}  // namespace kestrin
