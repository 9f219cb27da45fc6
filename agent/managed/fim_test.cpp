#include "agent/managed/fim.h"

#include <gtest/gtest.h>

#include "agent/delivery/delivery_test_util.h"
#include "agent/delivery/remote_fetch.h"
#include "agent/managed/testing/managed_fixture.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/format.h"
#include "common/testing/test_util.h"

namespace kestrin::agent::managed {
namespace {

class FIMTest : public ::testing::Test, protected testing::ManagedFixture {
 protected:
  void SetUp() override {
    name_ = Md5Hex(cfg.AgentName + "_fim");
    cfg.TransferTO = 1;
    // The plugin prints its arguments, so the test sees what it was given.
    dir.WriteFile("home/plugins/kestrin_fim",
                  "#!/bin/sh\nif [ -f \"$FIM_BEHAVIOUR\" ]; then . \"$FIM_BEHAVIOUR\"; fi\n"
                  "printf '<fim args=\"%s\"/>\\n' \"$*\"\necho 'from stderr' >&2\n",
                  0755);
    env.environment = [this] { return WithEnv(CurrentEnvironment(), "FIM_BEHAVIOUR", dir.Path("behaviour")); };
  }
  void Publish(const std::string& conf) {
    Serve("conf/" + name_ + ".conf", conf);
    Serve("md5/" + name_ + ".md5", Md5Hex(conf) + "\n");
  }
  std::string local() const { return home("fim/kestrin_fim.conf"); }
  std::string name_;
};

TEST_F(FIMTest, RunsThePluginWhenEnabledAndKeepsTheLocalCopyCurrent) {
  Publish("# enabled = 0\n\n  ENABLED = 1\nscan /etc\n");
  const std::string want = Sprintf("<fim args=\"-c %s -d %s\"/>\nfrom stderr\n", local(), home("fim/fim.dat"));
  EXPECT_EQ(processFIM(env, 1, cfg), want);
  EXPECT_TRUE(Logged("cycle 1 fim config: FIM configuration updated"));
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(local()), "# enabled = 0\n\n  ENABLED = 1\nscan /etc\n");

  EXPECT_EQ(processFIM(env, 2, cfg), want);
  EXPECT_TRUE(Logged("cycle 2 fim config: FIM configuration is up to date"));

  Publish("enabled=0\n");
  EXPECT_EQ(processFIM(env, 3, cfg), "");
  EXPECT_TRUE(Logged("cycle 3 fim config: FIM configuration updated"));
}

TEST_F(FIMTest, FailuresLeaveTheCycleWithoutAFragment) {
  // No checksum on the server: nothing, and nothing logged.
  EXPECT_EQ(processFIM(env, 1, cfg), "");
  EXPECT_EQ(sink->Text(), "");

  Serve("md5/" + name_ + ".md5", "abc");
  EXPECT_EQ(processFIM(env, 2, cfg), "");
  EXPECT_TRUE(Logged(Sprintf("warning: cycle 2 fim config md5 present but conf missing on server (%s)",
                             paths::Join({cfg.ServerPath, "conf", name_ + ".conf"}))));

  Serve("md5/" + name_ + ".md5", " \n");
  Serve("conf/" + name_ + ".conf", "enabled 1\n");
  EXPECT_EQ(processFIM(env, 3, cfg), "");
  EXPECT_TRUE(Logged("warning: cycle 3 fim config remote md5 is empty; removing FIM module"));
  EXPECT_FALSE(PathExists(local()));  // not fetched and written only to be ignored

  Publish("enabled = yes\n");
  EXPECT_EQ(processFIM(env, 4, cfg), "");
  EXPECT_TRUE(Logged(Sprintf("warning: cycle 4 fim config parse failed (%s): invalid enabled value \"yes\"", local())));

  Publish("enabled = 1\n");
  dir.WriteFile("behaviour", "echo partial; exit 3\n");
  EXPECT_EQ(processFIM(env, 5, cfg), "");
  EXPECT_TRUE(Logged(Sprintf("warning: cycle 5 fim plugin execution failed: command=%q err=exit status 3 output=partial",
                             home("plugins/kestrin_fim"))));

  dir.WriteFile("behaviour", "sleep 20\n");
  EXPECT_EQ(processFIM(env, 6, cfg), "");
  EXPECT_TRUE(Logged("warning: cycle 6 fim plugin execution failed: timed out after 1s"));
}

TEST_F(FIMTest, OversizedServerFilesAreRefusedUnread) {
  // A configuration past the bound: no local copy, no plugin run.
  const std::string conf = "enabled = 1\n" + std::string(kMaxRemoteConfigBytes, '#');
  Publish(conf);
  EXPECT_EQ(processFIM(env, 1, cfg), "");
  const std::string served = paths::Join({cfg.ServerPath, "conf", name_ + ".conf"});
  EXPECT_TRUE(Logged(Sprintf("warning: cycle 1 fim config read remote conf failed (%s): fim read local candidate %q: "
                             "file too large: %q holds more than %d bytes\n",
                             served, served, served, kMaxRemoteConfigBytes)))
      << sink->Text();
  EXPECT_FALSE(PathExists(local()));

  // A checksum past the bound is refused like a missing one: quietly, nothing fetched.
  Serve("conf/" + name_ + ".conf", "enabled = 1\n");
  Serve("md5/" + name_ + ".md5", std::string(kMaxRemoteChecksumBytes + 1, 'a'));
  const std::string before = sink->Text();
  EXPECT_EQ(processFIM(env, 2, cfg), "");
  EXPECT_EQ(sink->Text(), before);
  EXPECT_FALSE(PathExists(local()));
}

TEST_F(FIMTest, ALinkAtTheLocalConfigurationIsNeitherReadNorWritten) {
  dir.WriteFile("victim", "enabled = 1\n");
  ASSERT_TRUE(MakeDirs(home("fim")).ok());
  ASSERT_EQ(::symlink(dir.Path("victim").c_str(), local().c_str()), 0);
  Publish("enabled = 1\n");
  EXPECT_EQ(processFIM(env, 1, cfg), "");
  EXPECT_TRUE(Logged(Sprintf("warning: cycle 1 fim config read local conf failed (%s): path %q is a symlink", local(),
                             local())));
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(dir.Path("victim")), "enabled = 1\n");
}

TEST(ParseFIMEnabledTest, TheFirstUncommentedEnabledLineDecides) {
  kestrin::testing::TempDir dir;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Enabled = 1\n", true},      {"enabled=0\n", false},   {"enabled = -1\n", false},
      {"#enabled=1\nenabled=0\n", false}, {"enabled\nenabled = 2\n", true}, {"other=1\n", false},
      {"", false},                  {"enabledness = 3\n", true},
  };
  for (const auto& [text, want] : cases) {
    const std::string path = dir.WriteFile("fim.conf", text);
    auto enabled = parseFIMEnabled(path);
    ASSERT_TRUE(enabled.ok()) << text;
    EXPECT_EQ(*enabled, want) << text;
  }
  EXPECT_EQ(parseFIMEnabled(dir.WriteFile("fim.conf", "enabled = 1x\n")).error().message(),
            "invalid enabled value \"1x\"");
  EXPECT_TRUE(parseFIMEnabled(dir.Path("absent")).error().Is(ErrorKind::kNotFound));
}

TEST(FIMFetchTest, TheChecksumIsFetchedQuietly) {
  testing::ManagedFixture f;
  f.cfg.TransferMode = "corvelle";
  f.cfg = config::normalizeConfigCompat(f.cfg);
  agent::testing::RecordingRunner failing;
  failing.respond = [](const ProcessSpec&) -> Result<ProcessResult> {
    return agent::testing::Exited(1, "connection refused");
  };
  ManagedEnv env(f.logger, failing, [] { return CurrentEnvironment(); }, "kestrin_agent.conf");
  EXPECT_EQ(processFIM(env, 1, f.cfg), "");
  EXPECT_FALSE(failing.calls.empty());
  EXPECT_EQ(f.sink->Text(), "");
}

}  // namespace
}  // namespace kestrin::agent::managed
