#include "setup/core/form.h"

#include <gtest/gtest.h>

namespace kestrin::setup {
namespace {

TEST(ValidationTest, Server) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"monitor.example.com", true},
      {"10.0.0.5", true},
      {"fe80::1", true},
      {"my_host-01", true},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"", false},
      {"mon itor", false},
      {"host;reboot", false},
      {"$(id)", false},
      {"'host'", false},
      {"hôte", false},
      {"host\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidServer(c.text), c.valid) << c.text;
}

TEST(ValidationTest, Interval) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"1", true},          {"300", true},  {"0300", true},  {"604800", true},
      {"604801", false},    {"0", false},   {"-5", false},   {"+5", false},
      {"30s", false},       {"5m", false},  {"", false},     {" 30", false},
      {"99999999999999999999", false},  // beyond 64 bits
  };
  for (const Case& c : cases) EXPECT_EQ(isValidInterval(c.text), c.valid) << c.text;
}

TEST(ValidationTest, Text) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"Servers", true},
      {"Mac fleet Madrid", true},
      {"My \"quoted\" $HOME `id` \\ group", true},
      {"'; rm -rf / #", true},
      {"a#b", true},
      {std::string(128, 'g'), true},
      {std::string(129, 'g'), false},
      {[] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "ж";  // counted in characters, not bytes
         return s;
       }(),
       true},
      {"#Servers", false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"bell\x07", false},
      {"zero\u200Bwidth", false},  // format character
      {"soft\u00ADhyphen", false},
      // The configuration file would hand these to the agent with one blank instead.
      {"two  blanks", false},
      {"no\u00A0break", false},
      {"bad \xFF byte", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidText(c.text), c.valid) << c.text;
}

FormValues WithServer(std::string server) {
  FormValues form;
  form.server = std::move(server);
  return form;
}

TEST(FormTest, CompleteNeedsAServerAndValidOptionalValues) {
  struct Case {
    const char* what;
    FormValues form;
    bool complete;
  };
  auto with = [](auto change) {
    FormValues form = WithServer("monitor.example.com");
    change(form);
    return form;
  };
  const Case cases[] = {
      {"server only", WithServer("monitor.example.com"), true},
      {"blanks around the server", WithServer("  monitor.example.com \n"), true},
      {"no server", WithServer("   "), false},
      {"254 characters", WithServer(std::string(254, 'a')), false},
      {"blank inside", WithServer("monitor example"), false},
      {"empty interval", with([](FormValues& f) { f.interval = "  "; }), true},
      {"interval 0", with([](FormValues& f) { f.interval = "0"; }), false},
      {"interval with unit", with([](FormValues& f) { f.interval = "10m"; }), false},
      {"interval trimmed", with([](FormValues& f) { f.interval = " 604800 "; }), true},
      {"group of 129", with([](FormValues& f) { f.group = std::string(129, 'g'); }), false},
      {"group with #", with([](FormValues& f) { f.group = "#ops"; }), false},
      {"# after trimming", with([](FormValues& f) { f.name = "  #mac"; }), false},
      {"bad password", with([](FormValues& f) { f.corvellePassword = "pa\tss"; }), false},
      {"checkboxes do not count", with([](FormValues& f) { f.remote = f.xml = false; }), true},
  };
  for (const Case& c : cases) EXPECT_EQ(isComplete(c.form), c.complete) << c.what;
}

TEST(FormTest, DefaultsGiveThreeLines) {
  EXPECT_EQ(FormOutput(formSettings(WithServer(" monitor.example.com "))),
            "server_ip=monitor.example.com\nremote_config=1\nxml_buffer=1\n");
}

TEST(FormTest, SettingsInTheirFixedOrder) {
  FormValues form = WithServer("10.1.2.3");
  form.group = " Mac fleet ";
  form.remote = false;
  form.name = "mac-01";
  form.alias = "Reception Mac";
  form.secondary = "Madrid,Lisbon";
  form.interval = "120";
  form.groupPassword = "p@ss \"word\"";
  form.corvellePassword = "$ecret\\";
  form.ssl = true;
  form.xml = false;
  form.rmm = true;
  EXPECT_EQ(formSettings(form), (std::vector<Setting>{
                                    {"server_ip", "10.1.2.3"},
                                    {"remote_config", "0"},
                                    {"group", "Mac fleet"},
                                    {"agent_name", "mac-01"},
                                    {"agent_alias", "Reception Mac"},
                                    {"secondary_groups", "Madrid,Lisbon"},
                                    {"interval", "120"},
                                    {"group_password", "p@ss \"word\""},
                                    {"server_pwd", "$ecret\\"},
                                    {"server_ssl", "yes"},
                                    {"xml_buffer", "0"},
                                    {"rmm_enabled", "1"},
                                }));
}

TEST(FormTest, InvalidValuesAreLeftOut) {
  FormValues form = WithServer("bad server");
  form.group = "#ops";
  form.interval = "0";
  form.alias = "fine";
  EXPECT_EQ(formSettings(form), (std::vector<Setting>{
                                    {"remote_config", "1"}, {"agent_alias", "fine"}, {"xml_buffer", "1"}}));
}

TEST(FormTest, EditedOutputStartsWithTheMarkerAndEndsWithALineFeed) {
  struct Case {
    std::string draft;
    std::string want;
  };
  const Case cases[] = {
      {"server_ip a\n", "# kestrin-setup:full-conf\nserver_ip a\n"},
      {"server_ip a", "# kestrin-setup:full-conf\nserver_ip a\n"},
      {"group caf\xE9\n", "# kestrin-setup:full-conf\ngroup caf\xEF\xBF\xBD\n"},
      {"", "# kestrin-setup:full-conf\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(EditedOutput(c.draft), c.want) << c.draft;
}

}  // namespace
}  // namespace kestrin::setup
