#include "agent/datafile/document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "common/digest.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using testing::TempDir;

class FixedHostFacts : public HostFacts {
 public:
  std::string OSVersion() override { return "macOS 14.4.1"; }
  std::string Timezone() override { return "Europe/Madrid"; }
  std::optional<int64_t> StartupTimestamp(int64_t) override { return startup; }
  std::string Address(const config::Config&) override { return "192.168.1.20"; }
  GISPosition GIS(const config::Config& cfg) override {
    return GISPosition{cfg.Longitude, cfg.Latitude, cfg.Altitude, cfg.PositionDescription};
  }
  std::string RCKey(const config::Config&) override { return key; }

  std::optional<int64_t> startup = 1734500000;
  std::string key = "rc<1>";
};

// 2026-12-18 07:05:09 in the local zone of the test (TZ is pinned below).
CycleTime fixedTime() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return std::chrono::system_clock::from_time_t(1797577509);
}

config::ModuleConfig definition(std::string name) {
  config::ModuleConfig m;
  m.Name = std::move(name);
  m.Type = "generic_data";
  m.Interval = 1;
  return m;
}

// An executed result of `module` with `data` as its value.
module::ModuleResult executed(config::ModuleConfig module, std::string data = "") {
  module::ModuleResult r;
  r.Module = std::make_shared<const config::ModuleConfig>(std::move(module));
  r.Data = std::move(data);
  r.Executed = true;
  return r;
}

module::ModuleResult plainModule(std::string name, std::string data) {
  return executed(definition(std::move(name)), std::move(data));
}

// Whether python3 can run here. On a Mac without the developer tools /usr/bin/python3
// is only a stub that offers to install them.
bool havePython() {
  const char* path = ::getenv("PATH");
  auto found = LookPath("python3", path == nullptr ? "" : path);
  if (!found.ok()) return false;
#ifdef __APPLE__
  if (*found == "/usr/bin/python3") {
    ProcessSpec probe;
    probe.program = "/usr/bin/xcode-select";
    probe.args = {"-p"};
    probe.capture = ProcessSpec::Capture::kCombined;
    probe.timeout = std::chrono::seconds(10);
    auto run = RunProcess(probe);
    return run.ok() && run->Success();
  }
#endif
  return true;
}

// Whether an XML 1.0 parser (Python's expat) accepts each document. They travel in
// one run, apart by NUL bytes, which no well-formed document holds. Without python3
// the test is marked skipped at this point (the checks before it have run).
void expectWellFormed(const std::vector<std::string>& docs) {
  if (!havePython()) GTEST_SKIP() << "no python3 to parse the documents with";
  ProcessSpec spec;
  spec.program = "python3";
  spec.args = {"-c",
               "import sys, xml.dom.minidom\n"
               "for doc in sys.stdin.buffer.read().split(b'\\0'):\n"
               "    xml.dom.minidom.parseString(doc)\n"};
  spec.stdin_data = Join(docs, std::string(1, '\0'));
  spec.capture = ProcessSpec::Capture::kCombined;
  spec.timeout = std::chrono::seconds(30);
  auto run = RunProcess(spec);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_TRUE(run->Success()) << run->output;
}

TEST(DocumentEscaping, AttributeAndText) {
  EXPECT_EQ(xmlAttrEscape("a&b'c\"d<e>f&amp;"), "a&amp;b&apos;c&quot;d&lt;e&gt;f&amp;amp;");
  EXPECT_EQ(xmlTextEscape("a&b'c\"d<e>"), "a&amp;b'c\"d&lt;e&gt;");
}

TEST(Document, EveryAttributeMatchesFixture) {
  agent::Logger quiet(std::make_shared<agent::MemorySink>());
  auto parsed = config::Parse(testing::SourceDir() + "/agent/datafile/testdata/every_attribute.conf", quiet);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  config::Config cfg = config::normalizeConfigCompat(*parsed);

  config::ModuleConfig cpu = definition("cpu");
  cpu.Description = "CPU use";
  cpu.Min = "0";
  cpu.Max = "100";
  cpu.MinCritical = "90";
  cpu.MaxCritical = "100";
  cpu.MinWarning = "80";
  cpu.MaxWarning = "<90";
  cpu.Unit = "%";
  cpu.ModuleGroup = "System";
  cpu.ModuleCustomID = "m1";
  cpu.CriticalInstructions = "call";
  cpu.WarningInstructions = "look";
  cpu.UnknownInstructions = "wait";
  cpu.Tags = "t1";
  cpu.PostProcess = "1.5";
  cpu.MinFFEvent = "2";
  cpu.StrWarning = "warn.*";
  cpu.StrCritical = "crit";
  cpu.CriticalInverse = "1";
  cpu.WarningInverse = "0";
  cpu.Quiet = "1";
  cpu.FFInterval = "60";
  cpu.AlertTemplate = "tpl";
  cpu.MinFFNormal = "1";
  cpu.MinFFWarning = "2";
  cpu.MinFFCritical = "3";
  cpu.FFTimeout = "30";
  cpu.EachFF = "1";
  cpu.FFType = "0";
  cpu.DynamicInterval = "5";
  cpu.DynamicMin = "1";
  cpu.DynamicMax = "9";
  cpu.DynamicTwoTailed = "1";

  module::ModuleResult full = executed(cpu, "12 <&>");

  module::ModuleResult plugin = executed(definition("hw"));
  plugin.RawPluginOutput = true;
  plugin.RawXML = "<extended_data>x</extended_data>";

  module::ModuleResult log = executed(definition("syslog"));
  log.IsLogModule = true;
  log.LogModuleXML = "<log_module><source><![CDATA[syslog]]></source></log_module>\n";

  commandReport report{"restart", "k1", -1, "out]]>", ""};
  FixedHostFacts facts;
  auto doc = buildXMLWithExtras({full, plugin, plainModule("mem", "5"), log}, {report},
                                {"<fim>1</fim>", "  "}, fixedTime(), cfg, facts);
  ASSERT_TRUE(doc.ok());
  std::string expected =
      testing::ReadFileOrEmpty(testing::SourceDir() + "/agent/datafile/testdata/every_attribute.xml");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(*doc, expected);
}

TEST(Document, OptionalAttributesAndMinimalModule) {
  config::Config cfg;
  cfg.AgentName = "a";
  cfg.AgentAlias = "a";
  cfg.AutoTime = 1;
  cfg.Encoding = " ";
  FixedHostFacts facts;
  facts.startup.reset();
  facts.key.clear();
  auto doc = buildXMLWithExtras({plainModule("cpu", "12")}, {}, {""}, fixedTime(), cfg, facts);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc,
            "<?xml version='1.0' encoding='UTF-8'?>\n"
            "<agent_data description='' group='' os_name='darwin' os_version='macOS 14.4.1' "
            "interval='300' version='8.0.2611 (Build 261215)' agent_name='a' agent_alias='a' "
            "timezone_offset='0' timezone='Europe/Madrid' custom_id='' url_address=''>\n"
            "<module>\n"
            "\t<name><![CDATA[cpu]]></name>\n"
            "\t<description><![CDATA[]]></description>\n"
            "\t<type>generic_data</type>\n"
            "\t<module_interval>1</module_interval>\n"
            "\t<data><![CDATA[12]]></data>\n"
            "</module>\n"
            "</agent_data>");
}

// Characters XML 1.0 forbids and bytes that are no UTF-8 cannot be escaped, not even in
// CDATA: wherever outside text enters the document they become U+FFFD (or '?' in a
// document declared in a single-byte encoding, whose bytes all stand for characters),
// so that one stray byte no longer makes the server drop the whole cycle.
TEST(Document, ForbiddenCharactersAndInvalidUTF8AreReplaced) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string encoding;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"UTF-8", std::string("a\x01" "b\0c", 5), "a" + R + "b" + R + "c"},
      {"UTF-8", "esc \x1b[31m ff \x0c vt \x0b", "esc " + R + "[31m ff " + R + " vt " + R},
      {"UTF-8", "tab\tlf\ncr\r kept", "tab\tlf\ncr\r kept"},
      {"UTF-8", "\xC3( \xFF \xE2\x82 \xF0\x9F\x98", R + "( " + R + " " + R + R + " " + R + R + R},
      {"UTF-8", "\xED\xA0\x80 \xC0\xAF", R + R + R + " " + R + R},  // a surrogate, an overlong '/'
      {"UTF-8", "\xEF\xBF\xBE\xEF\xBF\xBF", R + R},                  // U+FFFE, U+FFFF
      {"UTF-8", "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\x85 " + R, "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\x85 " + R},
      {"utf8", "]]>\x01]]>", "]]>" + R + "]]>"},
      {"ISO-8859-1", "caf\xE9\x01\xFF\t", "caf\xE9?\xFF\t"},
  };
  std::vector<std::string> parsable;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding + " " + c.in);
    config::Config cfg;
    cfg.Encoding = c.encoding;
    cfg.Description = c.in;
    cfg.CustomFields = {{"custom_field1_name", c.in}, {"custom_field1_value", c.in}};
    cfg = config::normalizeConfigCompat(cfg);
    config::ModuleConfig m = definition(c.in);
    m.Description = c.in;
    m.Min = c.in;
    m.Unit = c.in;
    module::ModuleResult log = executed(definition("log"));
    log.IsLogModule = true;
    log.LogModuleXML = "<log_module><source><![CDATA[" + c.in + "]]></source></log_module>\n";
    commandReport report{c.in, c.in, 1, c.in, c.in};
    FixedHostFacts facts;
    auto doc = buildXMLWithExtras({executed(m, c.in), log}, {report}, {}, fixedTime(), cfg, facts);
    ASSERT_TRUE(doc.ok());

    const std::string cdata = "<![CDATA[" + ReplaceAll(c.out, "]]>", "]]]]><![CDATA[>") + "]]>";
    const std::string want[] = {
        " description='" + xmlAttrEscape(c.out) + "'",
        "\t\t<name>" + cdata + "</name>\n\t\t<value>" + cdata + "</value>\n",
        "\t<name>" + cdata + "</name>\n\t<description>" + cdata + "</description>\n",
        "\t<min>" + xmlTextEscape(c.out) + "</min>\n",
        "\t<unit>" + cdata + "</unit>\n",
        "\t<data>" + cdata + "</data>\n",
        "<log_module><source><![CDATA[" + c.out + "]]></source></log_module>\n",
        "    <cmd_name>" + cdata + "</cmd_name>\n    <cmd_key>" + cdata + "</cmd_key>\n",
        "    <cmd_stdout>" + cdata + "</cmd_stdout>\n    <cmd_stderr>" + cdata + "</cmd_stderr>\n",
    };
    for (const std::string& part : want) EXPECT_NE(doc->find(part), std::string::npos) << part;
    // (The log fragment above is the test's own and closes its section early on "]]>".)
    if (c.in.find("]]>") == std::string::npos) parsable.push_back(*doc);
  }
  expectWellFormed(parsable);
}

// A plugin prints a document fragment of its own, which is copied as printed: the agent
// does not parse it, so it cannot repair it either.
TEST(Document, PluginFragmentsStayVerbatim) {
  module::ModuleResult plugin = executed(definition("hw"));
  plugin.RawPluginOutput = true;
  plugin.RawXML = std::string("<extended_data>\x01\xFF</extended_data>\n");
  config::Config cfg;
  FixedHostFacts facts;
  auto doc = buildXMLWithExtras({plugin}, {}, {}, fixedTime(), cfg, facts);
  ASSERT_TRUE(doc.ok());
  EXPECT_NE(doc->find(plugin.RawXML), std::string::npos);
}

TEST(DataFile, NameModeAndReplacement) {
  TempDir dir;
  config::Config cfg;
  cfg.AgentName = "mac01";
  cfg.Temporal = dir.Path("spool/temporal");
  CycleTime t = std::chrono::system_clock::from_time_t(1797577509);
  auto first = writeDataFile("one", t, cfg);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, cfg.Temporal + "/" + Md5Hex("mac01") + ".1797577509.data");
  // A second run of the same name within the same second keeps the first file (it may
  // be buffered for a resend) and takes the next free second.
  auto second = writeDataFile("two", t, cfg);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, cfg.Temporal + "/" + Md5Hex("mac01") + ".1797577510.data");
  EXPECT_EQ(testing::ReadFileOrEmpty(*second), "two");
  EXPECT_EQ(testing::ReadFileOrEmpty(*first), "one");
  cfg.SecondaryTemp = dir.Path("spool/temporal/kestrinvqs.secondary");
  dir.WriteFile("spool/temporal/" + Md5Hex("mac01") + ".1797577511.datasent", "kept in debug mode");
  dir.WriteFile("spool/temporal/kestrinvqs.secondary/" + Md5Hex("mac01") + ".1797577512.data", "secondary copy");
  auto third = writeDataFile("three", t, cfg);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, cfg.Temporal + "/" + Md5Hex("mac01") + ".1797577513.data");
  cfg.AgentName = "other";
  EXPECT_EQ(*writeDataFile("four", t, cfg), cfg.Temporal + "/" + Md5Hex("other") + ".1797577509.data");
  cfg.AgentName = "mac01";
  struct stat st;
  ASSERT_EQ(::stat(second->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(cfg.Temporal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Every name within reach waits, as .data, .datasent or in the secondary buffer: the
  // write fails, and nothing is replaced or added.
  cfg.Temporal = dir.Path("crowded");
  cfg.SecondaryTemp = dir.Path("crowded/secondary");
  std::vector<std::string> waiting;
  for (int64_t s = 1797577509; s <= 1797577509 + 600; ++s) {
    const std::string name = Md5Hex("mac01") + "." + std::to_string(s) + ".data";
    const std::string places[] = {"crowded/" + name, "crowded/" + name + "sent", "crowded/secondary/" + name};
    waiting.push_back(dir.WriteFile(places[s % 3], "waiting"));
  }
  auto crowded = writeDataFile("new", t, cfg);
  ASSERT_FALSE(crowded.ok());
  EXPECT_TRUE(crowded.error().Is(ErrorKind::kAlreadyExists));
  EXPECT_EQ(crowded.error().message(), "write data file: no free name in \"" + cfg.Temporal +
                                           "\", the data files of seconds 1797577509 to 1797578109 are all waiting");
  for (const std::string& path : waiting) EXPECT_EQ(testing::ReadFileOrEmpty(path), "waiting") << path;
  cfg.SecondaryTemp.clear();

  cfg.Temporal = dir.WriteFile("plainfile", "x") + "/sub";
  auto failed = writeDataFile("x", t, cfg);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("create temporal dir \"" + cfg.Temporal + "\": ", 0), 0u)
      << failed.error().message();
}

}  // namespace
}  // namespace kestrin::agent
