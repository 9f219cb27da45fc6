#include "agent/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <variant>

#include "agent/config/config_test_util.h"
#include "common/strings.h"

namespace kestrin::agent::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::ConfigFixture;
using testing::kHost;

using TextField = std::string Config::*;
using IntField = int64_t Config::*;

struct FieldCase {
  const char* line;  // the line in the file
  std::variant<TextField, IntField> field;
  std::variant<std::string, int64_t> want;
};

std::string describe(const FieldCase& c) { return c.line; }

void expectField(const Config& cfg, const FieldCase& c) {
  if (std::holds_alternative<TextField>(c.field)) {
    EXPECT_EQ(cfg.*std::get<TextField>(c.field), std::get<std::string>(c.want)) << describe(c);
  } else {
    EXPECT_EQ(cfg.*std::get<IntField>(c.field), std::get<int64_t>(c.want)) << describe(c);
  }
}

TEST(ConfigGlobalKeys, EveryKeySetsItsField) {
  using C = Config;
  const std::vector<FieldCase> cases = {
      {"kestrin_user  nobody", &C::KestrinUser, std::string("nobody")},
      {"temporal /tmp/spool", &C::Temporal, std::string("/tmp/spool")},
      {"interval 60", &C::Interval, int64_t{60}},
      {"cron_mode 1", &C::CronMode, int64_t{1}},
      {"agent_threads 4", &C::AgentThreads, int64_t{4}},
      {"broker_max_parallel 2", &C::BrokerMaxParallel, int64_t{2}},
      {"agent_name web01", &C::AgentName, std::string("web01")},
      {"agent_alias Web One", &C::AgentAlias, std::string("Web One")},
      {"description Main \t  web   server", &C::Description, std::string("Main web server")},
      {"group Servers", &C::Group, std::string("Servers")},
      {"group_password s3cret", &C::GroupPassword, std::string("s3cret")},
      {"group_id 12", &C::GroupID, std::string("12")},
      {"timezone_offset -3", &C::TimezoneOffset, int64_t{-3}},
      {"custom_id C-1", &C::CustomID, std::string("C-1")},
      {"url_address http://h/x", &C::URLAddress, std::string("http://h/x")},
      {"address 10.0.0.5", &C::Address, std::string("10.0.0.5")},
      {"parent_agent_name parent", &C::ParentAgentName, std::string("parent")},
      {"secondary_groups a,b", &C::SecondaryGroups, std::string("a,b")},
      {"agent_mode learning", &C::AgentMode, std::string("learning")},
      {"longitude 1.5", &C::Longitude, std::string("1.5")},
      {"latitude 2.5", &C::Latitude, std::string("2.5")},
      {"altitude 300", &C::Altitude, std::string("300")},
      {"position_description Rack 4", &C::PositionDescription, std::string("Rack 4")},
      {"gis_exec /usr/bin/gis", &C::GISExec, std::string("/usr/bin/gis")},
      {"autotime 1", &C::AutoTime, int64_t{1}},
      {"encoding ISO-8859-1", &C::Encoding, std::string("ISO-8859-1")},
      {"transfer_mode ftp", &C::TransferMode, std::string("ftp")},
      {"server_ip 192.0.2.1", &C::ServerIP, std::string("192.0.2.1")},
      {"server_port 4000", &C::ServerPort, int64_t{4000}},
      {"server_user up", &C::ServerUser, std::string("MixedCase")},  // overridden below
      {"server_pwd \"pw#1\"", &C::ServerPwd, std::string("\"pw#1\"")},
      {"server_ssl yes", &C::ServerSSL, std::string("yes")},
      {"server_opts -t 5", &C::ServerOpts, std::string("-t 5")},
      {"transfer_timeout 45", &C::TransferTO, int64_t{45}},
      {"transfer_mode_user www", &C::TransferModeUser, std::string("www")},
      {"server_path /in", &C::ServerPath, std::string("/in")},
      {"server_path_md5 m", &C::ServerPathMD5, std::string("m")},
      {"server_path_conf c", &C::ServerPathConf, std::string("c")},
      {"server_path_zip z", &C::ServerPathZip, std::string("z")},
      {"secondary_mode On_Error", &C::SecondaryMode, std::string("on_error")},
      {"secondary_server_ip 192.0.2.2", &C::SecondaryIP, std::string("192.0.2.2")},
      {"secondary_server_path /in2", &C::SecondaryPath, std::string("/in2")},
      {"secondary_server_port 4001", &C::SecondaryPort, int64_t{4001}},
      {"secondary_transfer_mode local", &C::SecondaryTM, std::string("local")},
      {"secondary_server_user su", &C::SecondaryUser, std::string("su")},
      {"secondary_server_pwd spw", &C::SecondaryPwd, std::string("spw")},
      {"secondary_server_ssl 1", &C::SecondarySSL, std::string("1")},
      {"secondary_server_opts -q", &C::SecondaryOpts, std::string("-q")},
      {"secondary_transfer_timeout 50", &C::SecondaryTO, int64_t{50}},
      {"secondary_temporal /tmp/sec", &C::SecondaryTemp, std::string("/tmp/sec")},
      {"proxy_mode 1", &C::ProxyMode, int64_t{1}},
      {"proxy_address 127.0.0.1", &C::ProxyAddress, std::string("127.0.0.1")},
      {"proxy_port 4100", &C::ProxyPort, int64_t{4100}},
      {"proxy_max_connection 20", &C::ProxyMaxConn, int64_t{20}},
      {"proxy_timeout 3", &C::ProxyTimeout, int64_t{3}},
      {"intensive_interval 30", &C::IntensiveInterval, int64_t{30}},
      {"ulvane_conf /etc/u.conf", &C::UlvaneConf, std::string("/etc/u.conf")},
      {"xml_buffer 1", &C::XMLBuffer, int64_t{1}},
      {"temporal_min_size 10", &C::TemporalMinMB, int64_t{10}},
      {"temporal_max_files 11", &C::TemporalMaxF, int64_t{11}},
      {"temporal_max_size 12", &C::TemporalMaxSMB, int64_t{12}},
      {"remote_config 1", &C::RemoteConfig, int64_t{1}},
      {"rmm_enabled 1", &C::RMMEnabled, int64_t{1}},
      {"agent_name_cmd echo ignored", &C::AgentNameCmd, std::string("echo ignored")},
      {"agent_alias_cmd echo alias", &C::AgentAliasCmd, std::string("echo alias")},
      {"delayed_startup 5", &C::DelayedStartup, int64_t{5}},
      {"kestrin_nice -2", &C::KestrinNice, int64_t{-2}},
      {"standby 1", &C::Standby, int64_t{1}},
      {"debug 1", &C::Debug, int64_t{1}},
      {"logfile /tmp/a.log", &C::Logfile, std::string("/tmp/a.log")},
      {"logsize 1000", &C::Logsize, int64_t{1000}},
      {"logrotate 7", &C::Logrotate, int64_t{7}},
      // Keys are case-insensitive, values keep their case.
      {"SERVER_USER MixedCase", &C::ServerUser, std::string("MixedCase")},
      // Both spellings set the same field; the later line wins.
      {"krc_conf /etc/first.conf", &C::KRCConf, std::string("/etc/second.conf")},
      {"kestrinrc_conf /etc/second.conf", &C::KRCConf, std::string("/etc/second.conf")},
  };
  std::string text;
  for (const FieldCase& c : cases) text += std::string(c.line) + "\n";
  text += "cmd_file   one.rcmd \n cmd_file two\nbroker_agent b1\nfile_collection fc1\nfile_collection fc2\n";

  ConfigFixture f;
  auto cfg = f.ParseText(text);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  for (const FieldCase& c : cases) expectField(*cfg, c);
  EXPECT_THAT(cfg->CmdFiles, ElementsAre("one.rcmd", "two"));
  EXPECT_THAT(cfg->BrokerAgents, ElementsAre("b1"));
  EXPECT_THAT(cfg->FileCollections, ElementsAre("fc1", "fc2"));
  EXPECT_EQ(cfg->ConfPath, f.dir.Path("kestrin_agent.conf"));
  EXPECT_THAT(f.Messages(), IsEmpty());
}

TEST(ConfigGlobalKeys, CommentOnlyFileGivesDefaults) {
  using C = Config;
  const std::vector<FieldCase> defaults = {
      {"KestrinUser", &C::KestrinUser, std::string("")},
      {"Temporal", &C::Temporal, std::string("/var/spool/kestrin")},
      {"Interval", &C::Interval, int64_t{300}},
      {"IntensiveInterval", &C::IntensiveInterval, int64_t{300}},
      {"AgentThreads", &C::AgentThreads, int64_t{1}},
      {"AgentName", &C::AgentName, std::string(kHost)},
      {"AgentAlias", &C::AgentAlias, std::string(kHost)},
      {"Encoding", &C::Encoding, std::string("UTF-8")},
      {"TransferMode", &C::TransferMode, std::string("corvelle")},
      {"ServerIP", &C::ServerIP, std::string("localhost")},
      {"ServerPort", &C::ServerPort, int64_t{41121}},
      {"ServerUser", &C::ServerUser, std::string("kestrin")},
      {"ServerSSL", &C::ServerSSL, std::string("0")},
      {"TransferTO", &C::TransferTO, int64_t{30}},
      {"TransferModeUser", &C::TransferModeUser, std::string("apache")},
      {"ServerPath", &C::ServerPath, std::string("/var/spool/kestrin/data_in")},
      {"ServerPathMD5", &C::ServerPathMD5, std::string("md5")},
      {"ServerPathConf", &C::ServerPathConf, std::string("conf")},
      {"ServerPathZip", &C::ServerPathZip, std::string("collections")},
      {"SecondaryMode", &C::SecondaryMode, std::string("never")},
      {"SecondaryIP", &C::SecondaryIP, std::string("localhost")},
      {"SecondaryPath", &C::SecondaryPath, std::string("/var/spool/kestrin/data_in")},
      {"SecondaryPort", &C::SecondaryPort, int64_t{41121}},
      {"SecondaryTM", &C::SecondaryTM, std::string("corvelle")},
      {"SecondaryUser", &C::SecondaryUser, std::string("kestrin")},
      {"SecondarySSL", &C::SecondarySSL, std::string("0")},
      {"SecondaryTO", &C::SecondaryTO, int64_t{30}},
      {"SecondaryTemp", &C::SecondaryTemp, std::string("/var/spool/kestrin")},
      {"ProxyAddress", &C::ProxyAddress, std::string("0.0.0.0")},
      {"ProxyPort", &C::ProxyPort, int64_t{41121}},
      {"ProxyMaxConn", &C::ProxyMaxConn, int64_t{10}},
      {"ProxyTimeout", &C::ProxyTimeout, int64_t{1}},
      {"TemporalMinMB", &C::TemporalMinMB, int64_t{1024}},
      {"TemporalMaxF", &C::TemporalMaxF, int64_t{1024}},
      {"TemporalMaxSMB", &C::TemporalMaxSMB, int64_t{1024}},
      {"KestrinNice", &C::KestrinNice, int64_t{10}},
      {"Logfile", &C::Logfile, std::string("/var/log/kestrin/kestrin_agent.log")},
      {"Logsize", &C::Logsize, int64_t{600000}},
      {"Logrotate", &C::Logrotate, int64_t{3}},
  };
  ConfigFixture f;
  auto cfg = f.ParseText("# only comments\n   # indented comment\n\n#interval 5\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  for (const FieldCase& c : defaults) expectField(*cfg, c);
  EXPECT_TRUE(cfg->Modules.empty());
  EXPECT_TRUE(cfg->CustomFields.empty());
  EXPECT_THAT(f.Messages(), IsEmpty());
}

TEST(ConfigGlobalKeys, HostNameFallsBackToUnknown) {
  ConfigFixture f;
  f.options.system = std::make_shared<testing::FixedHostIdentity>("");
  auto cfg = f.ParseText("group g\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->AgentName, "unknown");
  EXPECT_EQ(cfg->AgentAlias, "unknown");
}

struct NumberCase {
  std::string text;
  IntField field;
  int64_t want;
  std::vector<std::string> warnings;
};

TEST(ConfigGlobalKeys, NumericRulesAndWarnings) {
  using C = Config;
  const std::vector<NumberCase> cases = {
      {"interval 0\n", &C::Interval, 300,
       {"warning: line 1: invalid interval \"0\": must be >= 1; keeping default 300"}},
      {"interval 60\n\n# c\ninterval abc\n", &C::Interval, 60,
       {"warning: line 4: invalid interval \"abc\": strconv.Atoi: parsing \"abc\": invalid syntax; "
        "keeping default 60"}},
      {"Interval     120\n", &C::Interval, 120, {}},
      {"interval 1\n", &C::Interval, 1, {}},
      {"interval +7\n", &C::Interval, 7, {}},
      {"interval 1_0\n", &C::Interval, 300,
       {"warning: line 1: invalid interval \"1_0\": strconv.Atoi: parsing \"1_0\": invalid syntax; "
        "keeping default 300"}},
      {"interval 99999999999999999999\n", &C::Interval, 300,
       {"warning: line 1: invalid interval \"99999999999999999999\": strconv.Atoi: parsing "
        "\"99999999999999999999\": value out of range; keeping default 300"}},
      {"secondary_transfer_timeout -5\n", &C::SecondaryTO, 30,
       {"warning: line 1: invalid secondary_transfer_timeout \"-5\": must be >= 1; keeping default 30"}},
      {"cron_mode -1\n", &C::CronMode, 0,
       {"warning: line 1: invalid cron_mode \"-1\": must be >= 0; keeping default 0"}},
      {"xml_buffer 0\n", &C::XMLBuffer, 0, {}},
      {"logsize 10 kb\n", &C::Logsize, 600000,
       {"warning: line 1: invalid logsize \"10 kb\": strconv.Atoi: parsing \"10 kb\": invalid syntax; "
        "keeping default 600000"}},
      {"timezone_offset x\n", &C::TimezoneOffset, 0,
       {"warning: line 1: invalid timezone_offset \"x\": strconv.Atoi: parsing \"x\": invalid syntax; "
        "keeping default 0"}},
      {"logrotate -1\n", &C::Logrotate, -1, {}},  // any integer; normalisation repairs it
      {"debug yes\n", &C::Debug, 0, {}},
      {"kestrin_nice 1.5\n", &C::KestrinNice, 10, {}},
      {"delayed_startup -\n", &C::DelayedStartup, 0, {}},
      {"interval\n", &C::Interval, 300, {}},  // a key without value is ignored
  };
  for (const NumberCase& c : cases) {
    ConfigFixture f;
    auto cfg = f.ParseText(c.text);
    ASSERT_TRUE(cfg.ok()) << c.text;
    EXPECT_EQ((*cfg).*c.field, c.want) << c.text;
    EXPECT_EQ(f.Messages(), c.warnings) << c.text;
  }
}

TEST(ConfigGlobalKeys, WarningsCarryTheDateTimePrefix) {
  ConfigFixture f;
  f.logger.SetTimestampSource(&Logger::LocalTimestamp);
  ASSERT_TRUE(f.ParseText("interval 0\n").ok());
  ASSERT_EQ(f.sink->Lines().size(), 1u);
  EXPECT_THAT(f.sink->Lines()[0],
              MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} warning: line 1: .*)"));
}

TEST(ConfigLineSyntax, FieldsCommentsAndLineEndings) {
  ConfigFixture f;
  auto cfg = f.ParseText(
      "\t description \t two   words  \r\n"
      "group a#b\r\n"
      "# group commented\n"
      "custom_id \"quoted  value\"\n"
      "unknown_key whatever\n"
      "group_id\n"
      "server_user first\n"
      "server_user second\n"
      "custom_field1_name  Rack   Row\n"
      "CUSTOM_FIELD1_VALUE b 2\n"
      "custom_field_name not a field\n"
      "custom_field2_names not a field either\n"
      "secondary_ip ignored\n"
      "server_path /no/final/newline");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Description, "two words");
  EXPECT_EQ(cfg->Group, "a#b");
  EXPECT_EQ(cfg->CustomID, "\"quoted value\"");
  EXPECT_EQ(cfg->GroupID, "");
  EXPECT_EQ(cfg->ServerUser, "second");
  EXPECT_EQ(cfg->SecondaryIP, "localhost");
  EXPECT_EQ(cfg->ServerPath, "/no/final/newline");
  EXPECT_EQ(cfg->CustomFields,
            (std::map<std::string, std::string>{{"custom_field1_name", "Rack Row"}, {"custom_field1_value", "b 2"}}));
  EXPECT_THAT(f.Messages(), IsEmpty());
}

TEST(ConfigLineSyntax, LineLengthLimit) {
  const std::string fits(kMaxLineBytes - 1 - 6, 'x');  // "group " + value + "\n" == 65536
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"group " + fits + "\n", true},
      {"group " + fits, true},  // unterminated last line of the same length
      {"group " + fits + "\r\n", false},
      {"group " + fits + "x\n", false},
      {"interval 5\n" + std::string(200000, 'a'), false},
  };
  for (const Case& c : cases) {
    ConfigFixture f;
    auto cfg = f.ParseText(c.text);
    EXPECT_EQ(cfg.ok(), c.ok) << c.text.size();
    if (cfg.ok()) {
      EXPECT_EQ(cfg->Group, fits);
    } else {
      EXPECT_THAT(cfg.error().message(), ::testing::StartsWith("scan config: "));
    }
  }
}

TEST(ConfigParseErrors, MissingFileAndDirectory) {
  ConfigFixture f;
  const std::string missing = f.dir.Path("nope.conf");
  auto cfg = Parse(missing, f.options);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "open config \"" + missing + "\": open " + missing + ": no such file or directory");
  EXPECT_TRUE(cfg.error().Is(ErrorKind::kNotFound));

  auto dir = Parse(f.dir.path(), f.options);
  ASSERT_FALSE(dir.ok());
  EXPECT_THAT(dir.error().message(), ::testing::StartsWith("scan config: "));
}

TEST(ConfigParseErrors, BinaryContentIsHarmless) {
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 131 + 7) % 256));
  ConfigFixture f;
  auto cfg = f.ParseText("interval 42\n" + junk + "\nmodule_begin\nmodule_name \xff\xfe\n");
  // Whatever the junk holds, the parse ends and the known line is kept.
  if (cfg.ok()) {
    EXPECT_EQ(cfg->Interval, 42);
  }
}

TEST(ConfigSplitKV, KeysLowerCasedValuesJoined) {
  struct Case {
    const char* line;
    KeyValue want;
  };
  const std::vector<Case> cases = {
      {"Key  a   b", {"key", "a b", true}},
      {"key\tvalue", {"key", "value", true}},
      {"lonely", {"lonely", "", false}},
      {"", {"", "", false}},
  };
  for (const Case& c : cases) {
    KeyValue got = splitKV(c.line);
    EXPECT_EQ(got.key, c.want.key) << c.line;
    EXPECT_EQ(got.value, c.want.value) << c.line;
    EXPECT_EQ(got.ok, c.want.ok) << c.line;
  }
}

TEST(ConfigReadToken, FirstMatchingLine) {
  ConfigFixture f;
  const std::string path = f.dir.WriteFile("k.conf",
                                           "# kestrin_user commented\n"
                                           "module_begin\n"
                                           "group inside_block\n"
                                           "module_end\n"
                                           "KESTRIN_USER  first  user\n"
                                           "kestrin_user second\n");
  struct Case {
    const char* token;
    std::string value;
    bool found;
  };
  const std::vector<Case> cases = {
      {"kestrin_user", "first user", true},
      {"  Kestrin_User ", "first user", true},
      {"group", "inside_block", true},
      {"interval", "", false},
  };
  for (const Case& c : cases) {
    auto got = ReadToken(path, c.token);
    ASSERT_TRUE(got.ok()) << c.token;
    EXPECT_EQ(got->value, c.value) << c.token;
    EXPECT_EQ(got->found, c.found) << c.token;
  }
  auto empty = ReadToken(path, "  ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "token is empty");
  auto missing = ReadToken(f.dir.Path("none"), "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("open config \""));
  const std::string long_line = f.dir.WriteFile("long.conf", std::string(kMaxLineBytes, 'k') + "\nkestrin_user x\n");
  auto too_long = ReadToken(long_line, "kestrin_user");
  ASSERT_FALSE(too_long.ok());
  EXPECT_THAT(too_long.error().message(), ::testing::StartsWith("scan config: "));
}

TEST(ConfigNumberParsers, Bounds) {
  struct Case {
    const char* text;
    bool positive_ok;
    bool non_negative_ok;
    std::string error;  // of the failing parser(s), when they agree
  };
  const std::vector<Case> cases = {
      {"1", true, true, ""},
      {"0", false, true, "must be >= 1"},
      {"-1", false, false, ""},
      {" 5", false, false, "strconv.Atoi: parsing \" 5\": invalid syntax"},
      {"", false, false, "strconv.Atoi: parsing \"\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto p = parsePositiveInt(c.text);
    auto n = parseNonNegativeInt(c.text);
    EXPECT_EQ(p.ok(), c.positive_ok) << c.text;
    EXPECT_EQ(n.ok(), c.non_negative_ok) << c.text;
    if (!c.error.empty() && !p.ok()) {
      EXPECT_EQ(p.error().message(), c.error) << c.text;
    }
  }
  EXPECT_EQ(parseNonNegativeInt("-1").error().message(), "must be >= 0");
  EXPECT_EQ(parsePositiveInt("-1").error().message(), "must be >= 1");
}

TEST(ConfigNormalize, RepairsAndDerives) {
  struct Case {
    const char* name;
    std::function<void(Config&)> setup;
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"blank transfer modes and log settings",
       [](Config& c) {
         c.TransferMode = " ";
         c.SecondaryTM = "";
         c.Logfile = "";
         c.Logsize = 0;
         c.Logrotate = -2;
       },
       [](const Config& c) {
         EXPECT_EQ(c.TransferMode, "corvelle");
         EXPECT_EQ(c.SecondaryTM, "corvelle");
         EXPECT_EQ(c.Logfile, "/var/log/kestrin/kestrin_agent.log");
         EXPECT_EQ(c.Logsize, 600000);
         EXPECT_EQ(c.Logrotate, 3);
       }},
      {"ssl yes",
       [](Config& c) {
         c.ServerSSL = " YES ";
         c.SecondarySSL = "no";
       },
       [](const Config& c) {
         EXPECT_EQ(c.ServerSSL, "1");
         EXPECT_EQ(c.SecondarySSL, "no");
       }},
      {"always",
       [](Config& c) {
         c.SecondaryMode = " Always";
         c.Temporal = "/tmp/t/";
       },
       [](const Config& c) {
         EXPECT_EQ(c.SecondaryMode, "always");
         EXPECT_EQ(c.SecondaryTemp, "/tmp/t/kestrinvqs.secondary");
       }},
      {"on_error",
       [](Config& c) {
         c.SecondaryMode = "on_error";
         c.Temporal = "/tmp/t";
       },
       [](const Config& c) { EXPECT_EQ(c.SecondaryTemp, "/tmp/t"); }},
      {"ha_fallback",
       [](Config& c) {
         c.SecondaryMode = "HA_FALLBACK";
         c.Temporal = "/tmp/h";
       },
       [](const Config& c) {
         EXPECT_EQ(c.SecondaryMode, "ha_fallback");
         EXPECT_EQ(c.SecondaryTemp, "/tmp/h");
       }},
      {"unknown mode",
       [](Config& c) {
         c.SecondaryMode = "sometimes";
         c.SecondaryTemp = "/keep";
       },
       [](const Config& c) {
         EXPECT_EQ(c.SecondaryMode, "never");
         EXPECT_EQ(c.SecondaryTemp, "/keep");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    c.setup(cfg);
    c.check(normalizeConfigCompat(cfg));
  }
}

TEST(ConfigNormalize, ParsedSecondaryModeAndSSL) {
  ConfigFixture f;
  auto cfg = f.ParseText("temporal /spool\nsecondary_mode Always\nserver_ssl YES\nlogsize 0\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->SecondaryMode, "always");
  Config n = normalizeConfigCompat(*cfg);
  EXPECT_EQ(n.SecondaryTemp, "/spool/kestrinvqs.secondary");
  EXPECT_EQ(n.ServerSSL, "1");
  EXPECT_EQ(n.Logsize, 600000);
  // Idempotent: the loop applies it again before every cycle.
  EXPECT_TRUE(normalizeConfigCompat(n) == n);
}

// The typed settings follow their texts; the texts stay as configured.
TEST(ConfigNormalize, TypedSettings) {
  struct Case {
    std::string transfer, secondaryTransfer, secondaryMode, ssl;
    TransferMethod primary, secondary;
    SecondaryPolicy policy;
    bool tls;
  };
  const Case cases[] = {
      {"corvelle", "corvelle", "never", "0", TransferMethod::kCorvelle, TransferMethod::kCorvelle,
       SecondaryPolicy::kNever, false},
      {" FTP ", "local", "on_error", " yes", TransferMethod::kFTP, TransferMethod::kLocal, SecondaryPolicy::kOnError,
       true},
      {"Ssh", "rsync", "HA_Fallback", "1 ", TransferMethod::kSSH, TransferMethod::kUnsupported,
       SecondaryPolicy::kHAFallback, true},
      {"  ", "scp", "always", "true", TransferMethod::kCorvelle, TransferMethod::kUnsupported,
       SecondaryPolicy::kAlways, false},
      {"local", "", "sometimes", "no", TransferMethod::kLocal, TransferMethod::kCorvelle, SecondaryPolicy::kNever,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transfer + "|" + c.secondaryTransfer + "|" + c.secondaryMode + "|" + c.ssl);
    Config cfg;
    cfg.TransferMode = c.transfer;
    cfg.SecondaryTM = c.secondaryTransfer;
    cfg.SecondaryMode = c.secondaryMode;
    cfg.ServerSSL = c.ssl;
    cfg.SecondarySSL = c.ssl;
    Config n = normalizeConfigCompat(cfg);
    EXPECT_EQ(n.PrimaryMethod, c.primary);
    EXPECT_EQ(n.SecondaryMethod, c.secondary);
    EXPECT_EQ(n.Secondary, c.policy);
    EXPECT_EQ(n.ServerTLS, c.tls);
    EXPECT_EQ(n.SecondaryTLS, c.tls);
    if (!kestrin::TrimSpace(c.transfer).empty()) {
      EXPECT_EQ(n.TransferMode, c.transfer);
    }
  }
  // A blank method outside the reader (an endpoint built by hand) delivers locally.
  EXPECT_EQ(parseTransferMethod(" "), TransferMethod::kLocal);
  for (TransferMethod m : {TransferMethod::kCorvelle, TransferMethod::kFTP, TransferMethod::kSSH,
                           TransferMethod::kLocal}) {
    EXPECT_EQ(parseTransferMethod(transferMethodName(m)), m);
  }
}

}  // namespace
}  // namespace kestrin::agent::config
