#include "agent/module/charset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/strings.h"

namespace kestrin::agent::module {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CodePages, TablesAreComplete) {
  const auto& pages = codePages();
  ASSERT_EQ(pages.size(), 37u);
  EXPECT_EQ(supportedCharsetList(),
            "cp1250, cp1251, cp1252, cp1253, cp1254, cp1255, cp1256, cp1257, cp1258, cp437, "
            "cp850, cp852, cp855, cp858, cp860, cp862, cp863, cp865, cp866, iso-8859-1, "
            "iso-8859-10, iso-8859-13, iso-8859-14, iso-8859-15, iso-8859-16, iso-8859-2, "
            "iso-8859-3, iso-8859-4, iso-8859-5, iso-8859-6, iso-8859-7, iso-8859-8, iso-8859-9, "
            "koi8-r, koi8-u, macintosh, macintosh-cyrillic");
  for (const auto& page : pages) {
    SCOPED_TRACE(std::string(page.name));
    EXPECT_EQ(findCodePage(page.name), &page);
    for (char32_t b = 0x20; b < 0x7f; ++b) EXPECT_EQ(page.runes[b], b);  // ASCII stays ASCII
  }
  EXPECT_EQ(findCodePage("cp1259"), nullptr);
}

TEST(CodePages, DecodeKnownBytes) {
  struct {
    const char* page;
    std::string bytes;
    std::string text;
    bool clean;
  } cases[] = {
      {"cp1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "Привет", true},
      {"cp1252", "\x80 caf\xe9", "€ café", true},
      {"cp1252", "a\x81z", "a\uFFFDz", false},  // undefined in Windows-1252
      {"cp1251", "\x98", "\uFFFD", false},
      {"cp850", "\xd5", "ı", true},
      {"cp858", "\xd5", "€", true},
      {"cp437", "\xb0\x9b", "░¢", true},
      {"cp866", "\x8f\xe0", "Пр", true},
      {"koi8-r", "\xf0\xd2\xc9", "При", true},
      {"koi8-u", "\xa4", "є", true},
      {"iso-8859-1", "\xe9\xff", "éÿ", true},
      {"iso-8859-15", "\xa4", "€", true},
      {"iso-8859-7", "\xae", "\uFFFD", false},
      {"macintosh", "\xa5\x8e", "•é", true},
      {"macintosh-cyrillic", "\x80", "А", true},
      {"cp1253", std::string("\x00\n", 2), std::string("\x00\n", 2), true},
      {"nonexistent", "abc", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto out = decodeStrict(c.bytes, c.page);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.clean, c.clean);
  }
}

TEST(Charset, Normalize) {
  const std::string list = supportedCharsetList();
  struct {
    const char* in;
    const char* name;  // null: error
    std::string error;
  } cases[] = {
      {"utf-8", "utf-8", ""},
      {" UTF8 ", "utf-8", ""},
      {"Auto", "auto", ""},
      {"latin1", "iso-8859-1", ""},
      {"Latin-1", "iso-8859-1", ""},
      {"iso8859-1", "iso-8859-1", ""},
      {"latin2", "iso-8859-2", ""},
      {"KOI8R", "koi8-r", ""},
      {"koi8u", "koi8-u", ""},
      {"mac", "macintosh", ""},
      {"mac-cyrillic", "macintosh-cyrillic", ""},
      {"windows-cyrillic", "cp1251", ""},
      {"windows-1252", "cp1252", ""},
      {"IBM850", "cp850", ""},
      {"cp866", "cp866", ""},
      {"windows-437", "cp437", ""},
      {"windows-9999", nullptr,
       "unsupported charset \"windows-9999\"; use utf-8, auto or a supported single-byte code "
       "page (" + list + ")"},
      {"utf-16", nullptr,
       "charset \"utf-16\" is not supported; the contract is UTF-8 and single-byte code pages"},
      {"UTF16LE", nullptr,
       "charset \"UTF16LE\" is not supported; the contract is UTF-8 and single-byte code pages"},
      {"", nullptr,
       "unsupported charset \"\"; use utf-8, auto or a supported single-byte code page (" + list +
           ")"},
      {"iso-8859-12", nullptr,
       "unsupported charset \"iso-8859-12\"; use utf-8, auto or a supported single-byte code "
       "page (" + list + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto n = normalizeCharset(c.in);
    if (c.name == nullptr) {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, c.name);
  }
}

TEST(Charset, ParseSettings) {
  struct {
    const char* charset;
    const char* fallback;
    const char* name;  // null: error
    std::vector<std::string> fallbacks;
    const char* error;
  } cases[] = {
      {"", "", "utf-8", {}, nullptr},
      {"windows-1252", "", "cp1252", {}, nullptr},
      {"auto", "", "auto", {"cp1251", "cp1252"}, nullptr},
      {"auto", " windows-1250 , latin2", "auto", {"cp1250", "iso-8859-2"}, nullptr},
      {"utf-16", "", nullptr, {},
       "module_log_charset: charset \"utf-16\" is not supported; the contract is UTF-8 and "
       "single-byte code pages"},
      {"cp1251", "cp1250", nullptr, {},
       "module_log_charset_fallback is only valid together with module_log_charset auto"},
      {"", "cp1250", nullptr, {},
       "module_log_charset_fallback is only valid together with module_log_charset auto"},
      {"auto", "cp1250, utf8", nullptr, {},
       "module_log_charset_fallback \"utf8\" is not a single-byte charset"},
      {"auto", "auto", nullptr, {}, "module_log_charset_fallback \"auto\" is not a single-byte charset"},
      {"auto", "cp1250,,cp1252", nullptr, {},
       "module_log_charset_fallback: unsupported charset \"\"; use utf-8, auto or a supported "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.charset) + " / " + c.fallback);
    auto cs = parseLogCharset(c.charset, c.fallback);
    if (c.name == nullptr) {
      ASSERT_FALSE(cs.ok());
      EXPECT_THAT(cs.error().message(), ::testing::StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(cs.ok()) << cs.error().message();
    EXPECT_EQ(cs->name, c.name);
    EXPECT_EQ(cs->automatic, std::string(c.name) == "auto");
    EXPECT_EQ(cs->fallbacks, c.fallbacks);
  }
}

TEST(LineDecoder, AutomaticModeCountsAndReports) {
  lineDecoder d(logCharset{"auto", true, {}});  // default fallbacks
  EXPECT_EQ(d.decode("plain ascii"), "plain ascii");
  EXPECT_EQ(d.decode("уже utf-8"), "уже utf-8");
  EXPECT_EQ(d.decode("\xcf\xf0\xe8\xe2\xe5\xf2"), "Привет");  // Windows-1251
  EXPECT_EQ(d.decode("\x98\x81"), "˜\uFFFD");  // cp1251 lacks 0x98, cp1252 lacks 0x81
  EXPECT_EQ(d.decode("\x98"), "˜");            // only cp1252 has it
  EXPECT_EQ(d.utf8Lines(), 2);
  EXPECT_EQ(d.replaced(), 1);
  EXPECT_EQ(d.converted().at("cp1251"), 1);
  EXPECT_EQ(d.converted().at("cp1252"), 1);
  EXPECT_THAT(d.warnings("/var/log/x.log"),
              ElementsAre("log module file /var/log/x.log: 1 lines are not valid in any of "
                          "cp1251, cp1252; undefined bytes replaced with U+FFFD"));
  EXPECT_EQ(d.summary("/var/log/x.log"),
            "log charset auto in /var/log/x.log: 2 utf-8, 1 converted from cp1251, 1 converted "
            "from cp1252, 1 with replacement characters");

  lineDecoder only_utf8(logCharset{"auto", true, {"cp1250"}});
  only_utf8.decode("ok");
  EXPECT_EQ(only_utf8.summary("f"), "log charset auto in f: 1 utf-8");
  EXPECT_THAT(only_utf8.warnings("f"), IsEmpty());
  lineDecoder unused(logCharset{"auto", true, {"cp1250"}});
  EXPECT_EQ(unused.summary("f"), "");
}

TEST(LineDecoder, FixedPageAndUTF8) {
  lineDecoder page(logCharset{"cp1252", false, {}});
  EXPECT_EQ(page.decode("caf\xe9"), "café");
  EXPECT_EQ(page.decode("caf\xc3\xa9"), "cafÃ©");  // UTF-8 input is still converted
  EXPECT_EQ(page.decode("\x8d"), "\uFFFD");
  EXPECT_THAT(page.warnings("f"),
              ElementsAre("log module file f: 1 lines have bytes undefined in cp1252; replaced "
                          "with U+FFFD"));
  EXPECT_EQ(page.summary("f"),
            "log charset cp1252 in f: 2 converted from cp1252, 1 with replacement characters");

  lineDecoder utf8(logCharset{"utf-8", false, {}});
  EXPECT_EQ(utf8.decode("\xff\xfe bad"), "\xff\xfe bad");  // passed through unchecked
  EXPECT_EQ(utf8.utf8Lines(), 1);
  EXPECT_EQ(utf8.summary("f"), "");
  EXPECT_THAT(utf8.warnings("f"), IsEmpty());
}

TEST(UTF8, Validity) {
  struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"long ascii text beyond eight bytes", true},
      {"mixed ascii and ünïcödé and 😀 emoji", true},
      {"\xc3", false},
      {"abcdefgh\xc3\x28", false},
      {"\xed\xa0\x80", false},          // surrogate
      {"\xc0\xaf", false},              // overlong
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUTF8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace kestrin::agent::module
