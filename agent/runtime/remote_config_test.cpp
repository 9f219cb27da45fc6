#include "agent/runtime/remote_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/delivery/delivery_test_util.h"
#include "agent/delivery/guarded_files.h"
#include "common/digest.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using kestrin::testing::ListDir;
using kestrin::testing::ReadFileOrEmpty;
using kestrin::testing::TempDir;
using testing::Exited;
using testing::RecordingRunner;

class fakeAccounts : public userSwitcher {
 public:
  uid_t CurrentEUID() override { return 0; }
  uid_t RealUID() override { return 0; }
  std::string CurrentUsername() override { return "root"; }
  Result<userLookupResult> Lookup(const std::string& name) override {
    lookups.push_back(name);
    auto it = known.find(name);
    if (it == known.end()) return Error("user: unknown user " + name);
    return it->second;
  }
  Status SetEUID(uid_t) override { return OkStatus(); }
  std::map<std::string, userLookupResult> known;
  std::vector<std::string> lookups;
};

const std::string kAgent = "rc-agent";
const std::string kHash = Md5Hex(kAgent);

// An agent home and a server directory for the local method, or a scripted
// corvelle_client for the corvelle method.
struct remoteFixture {
  TempDir dir;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger logger{sink};
  RecordingRunner runner;
  fakeAccounts accounts;
  RemoteConfigEnv env{DeliveryEnv(logger, runner), parseOptions(), accounts};

  config::ParseOptions parseOptions() {
    config::ParseOptions options;
    options.logger = &logger;
    options.run_name_commands = false;
    return options;
  }
  std::string confPath() const { return dir.Path("home/kestrin_agent.conf"); }
  std::string server(std::string_view rel = "") const { return dir.Path("server/" + std::string(rel)); }
  // The agent's own file: remote configuration through the local method by default.
  std::string localConf(const std::string& extra = "") const {
    return "agent_name " + kAgent + "\nremote_config 1\ntransfer_mode local\nserver_path " + server() +
           "\ntemporal " + dir.Path("temporal") + "\n" + extra;
  }
  config::Config writeAndLoad(const std::string& text) {
    dir.WriteFile("home/kestrin_agent.conf", text);
    return load();
  }
  config::Config load() {
    auto parsed = config::Parse(confPath(), env.parse);
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().message());
    return config::normalizeConfigCompat(parsed.ok() ? *parsed : config::Config{});
  }
  // What the server publishes for the agent through the local method.
  void publish(const std::string& conf, std::optional<std::string> md5 = std::nullopt,
               const std::string& serverDir = "server") {
    dir.WriteFile(serverDir + "/conf/" + kHash + ".conf", conf);
    dir.WriteFile(serverDir + "/md5/" + kHash + ".md5", md5 ? *md5 : Md5Hex(conf));
  }
  std::string log() const { return sink->Text(); }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// corvelle_client as the receiver answers: nothing published, every upload accepted
// unless `failing` names the staged file.
struct corvelleServer {
  std::string failing;
  std::vector<std::string> sent;  // base names, in order
  std::map<std::string, std::string> contents;
  std::map<std::string, mode_t> modes;

  Result<ProcessResult> operator()(const ProcessSpec& spec) {
    if (std::find(spec.args.begin(), spec.args.end(), "-g") != spec.args.end()) {
      return Exited(1, "[err] server responded ERR file \"" + spec.args.back() + "\" not found");
    }
    const std::string& file = spec.args.back();
    sent.push_back(paths::Base(file));
    contents[paths::Base(file)] = ReadFileOrEmpty(file);
    modes[paths::Base(file)] = modeOf(file);
    return Exited(paths::Base(file) == failing ? 1 : 0, "");
  }
};

TEST(RemoteConfig, RunsOnlyWithRemoteConfigExactlyOneAndNeverInDebugMode) {
  for (const std::string keys : {"remote_config 2\n", "remote_config 0\n", "remote_config 1\ndebug 1\n"}) {
    SCOPED_TRACE(keys);
    remoteFixture f;
    const config::Config cfg = f.writeAndLoad("agent_name " + kAgent + "\ntransfer_mode corvelle\n" + keys);
    EXPECT_EQ(checkRemoteConfig(f.env, 1, cfg), cfg);
    EXPECT_TRUE(f.runner.calls.empty()) << "nothing fetched, nothing uploaded";
    EXPECT_EQ(f.log(), "");
  }
}

TEST(RemoteConfigLocal, BootstrapUploadsTheLocalFileAndItsChecksumOnce) {
  remoteFixture f;
  const std::string text = f.localConf("transfer_mode_user www\n");
  const config::Config cfg = f.writeAndLoad(text);
  f.accounts.known["www"] = userLookupResult{4242, "www", 4343, {}};

  EXPECT_EQ(checkRemoteConfig(f.env, 3, cfg), cfg);
  EXPECT_THAT(f.log(), HasSubstr(" cycle 3 remote config bootstrap: missing remote md5, uploading local conf+md5\n"));
  EXPECT_THAT(f.log(), Not(HasSubstr("warning")));
  EXPECT_EQ(ReadFileOrEmpty(f.server("conf/" + kHash + ".conf")), text);
  EXPECT_EQ(ReadFileOrEmpty(f.server("md5/" + kHash + ".md5")), Md5Hex(text)) << "32 digits, no line end";
  EXPECT_EQ(modeOf(f.server("md5/" + kHash + ".md5")), 0644u);
  EXPECT_THAT(f.accounts.lookups, ElementsAre("www"));
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat(f.server("conf/" + kHash + ".conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }

  // The server now holds the agent's checksum: the next cycle is quiet.
  const std::string before = f.log();
  EXPECT_EQ(checkRemoteConfig(f.env, 4, cfg), cfg);
  EXPECT_EQ(f.log(), before);
}

TEST(RemoteConfigLocal, ChecksumMustMatchExactlyAfterTrimming) {
  struct {
    std::string name;
    std::function<std::string(const std::string&)> published;
    bool downloaded;
  } cases[] = {
      {"line end", [](const std::string& m) { return m + "\n"; }, false},
      {"blanks and CRLF", [](const std::string& m) { return "  " + m + " \r\n"; }, false},
      {"upper case", [](const std::string& m) { return ToUpper(m); }, true},
      {"another checksum", [](const std::string&) { return std::string(32, '0'); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remoteFixture f;
    const std::string text = f.localConf();
    const config::Config cfg = f.writeAndLoad(text);
    // The server's copy equals the local file; only the checksum text differs.
    f.publish(text, c.published(Md5Hex(text)));
    for (int cycle = 1; cycle <= 2; ++cycle) {
      EXPECT_EQ(checkRemoteConfig(f.env, cycle, cfg), cfg);
      EXPECT_EQ(Contains(f.log(), Sprintf(" cycle %d remote config updated and reloaded from %s.conf\n", cycle, kHash)),
                c.downloaded)
          << "every cycle: " << f.log();
    }
    EXPECT_EQ(ReadFileOrEmpty(f.confPath()), text);
  }
}

TEST(RemoteConfigLocal, ServerCopyReplacesTheFileAndANewNameTakesEffectAtOnce) {
  remoteFixture f;
  const config::Config cfg = f.writeAndLoad(f.localConf("module_begin\nmodule_name old\nmodule_exec echo old\nmodule_end\n"));
  ASSERT_EQ(::chmod(f.confPath().c_str(), 0600), 0);
  f.accounts.known["www"] = userLookupResult{4242, "www", 4343, {}};
  std::string published =
      f.localConf("kestrin_user www\nmodule_begin\nmodule_name fresh\nmodule_exec echo fresh\nmodule_end\n");
  published = ReplaceAll(published, "agent_name " + kAgent, "agent_name renamed-agent");
  f.publish(published);

  const config::Config got = checkRemoteConfig(f.env, 7, cfg);
  EXPECT_EQ(got.AgentName, "renamed-agent");
  ASSERT_EQ(got.Modules.size(), 1u);
  EXPECT_EQ(got.Modules[0].Name, "fresh");
  EXPECT_EQ(got.ConfPath, f.confPath());
  EXPECT_EQ(got.PrimaryMethod, config::TransferMethod::kLocal) << "normalised";
  EXPECT_THAT(f.log(), HasSubstr(" cycle 7 remote config updated and reloaded from " + kHash + ".conf\n"));
  EXPECT_EQ(ReadFileOrEmpty(f.confPath()), published);
  EXPECT_EQ(modeOf(f.confPath()), 0600u) << "a private file stays private";
  EXPECT_THAT(ListDir(f.dir.Path("home")), ElementsAre("kestrin_agent.conf")) << "no staging file left";

  // From the next cycle on the server files are those of the new name: none yet.
  checkRemoteConfig(f.env, 8, got);
  const std::string renamed = Md5Hex("renamed-agent");
  EXPECT_EQ(ReadFileOrEmpty(f.server("md5/" + renamed + ".md5")), Md5Hex(published));
}

// A copy the reader cannot use never replaces the file: the agent keeps running with
// its configuration, and a restart reads the file it last accepted.
TEST(RemoteConfigLocal, UnusableServerCopiesNeverReplaceTheLocalFile) {
  const std::string longLine = "description " + std::string(70000, 'x') + "\n";
  const std::string rejected = "remote config " + kHash + ".conf rejected, keeping local config: ";
  struct {
    std::string name;
    std::string copy;
    std::string warning;  // after "warning: cycle 2 "
  } cases[] = {
      {"empty", "", rejected + "the file is empty\n"},
      {"blank", " \n\t\n", rejected + "the file is empty\n"},
      {"binary", std::string("agent_name x\n\0\x01\x02\xff", 17), rejected + "the file holds NUL bytes"},
      {"unparsable", "agent_name x\n" + longLine, rejected + "scan config: line 2 is too long"},
      {"unknown kestrin_user", "agent_name x\nkestrin_user ghost\n",
       rejected + "kestrin_user ghost: user: unknown user ghost\n"},
      {"huge", std::string(kMaxRemoteConfigBytes + 1, '\n'),
       "remote config read remote conf failed (" + kHash + ".conf): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remoteFixture f;
    const std::string text = f.localConf();
    const config::Config cfg = f.writeAndLoad(text);
    f.publish(c.copy);
    for (int cycle = 1; cycle <= 2; ++cycle) {
      EXPECT_EQ(checkRemoteConfig(f.env, cycle, cfg), cfg);
    }
    EXPECT_THAT(f.log(), HasSubstr(" warning: cycle 2 " + c.warning)) << "said again every cycle";
    EXPECT_EQ(ReadFileOrEmpty(f.confPath()), text);
    EXPECT_THAT(ListDir(f.dir.Path("home")), ElementsAre("kestrin_agent.conf"));
    EXPECT_EQ(f.load(), cfg) << "a restart starts with the configuration it had";
  }
}

TEST(RemoteConfigLocal, MissingServerCopyKeepsTheLocalConfiguration) {
  remoteFixture f;
  const config::Config cfg = f.writeAndLoad(f.localConf());
  f.dir.WriteFile("server/md5/" + kHash + ".md5", std::string(32, 'a'));
  EXPECT_EQ(checkRemoteConfig(f.env, 2, cfg), cfg);
  EXPECT_THAT(f.log(), HasSubstr(" warning: cycle 2 remote config md5 differs but remote conf missing (" + kHash +
                                 ".conf); keeping local config\n"));
}

TEST(RemoteConfig, HAFallbackAsksTheSecondaryInTheSameCycle) {
  struct {
    std::string name;
    bool primaryHasChecksum;
    std::string primaryLine;
  } cases[] = {
      {"conf missing", true, "remote config md5 differs but remote conf missing"},
      {"no checksum: bootstrap, then still the secondary", false, "remote config bootstrap: missing remote md5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remoteFixture f;
    const std::string keys = "secondary_mode ha_fallback\nsecondary_transfer_mode local\nsecondary_server_path " +
                             f.dir.Path("second") + "\n";
    const config::Config cfg = f.writeAndLoad(f.localConf(keys));
    if (c.primaryHasChecksum) f.dir.WriteFile("server/md5/" + kHash + ".md5", std::string(32, 'a'));
    const std::string published = f.localConf(keys + "interval 77\n");
    f.publish(published, std::nullopt, "second");

    const config::Config got = checkRemoteConfig(f.env, 5, cfg);
    EXPECT_EQ(got.Interval, 77);
    const std::string log = f.log();
    const size_t primary = log.find(c.primaryLine);
    const size_t fallback = log.find(" cycle 5 remote config unavailable from primary, trying secondary\n");
    const size_t reloaded = log.find(" cycle 5 remote config updated and reloaded from " + kHash + ".conf\n");
    ASSERT_NE(primary, std::string::npos) << log;
    ASSERT_NE(fallback, std::string::npos) << log;
    ASSERT_NE(reloaded, std::string::npos) << log;
    EXPECT_LT(primary, fallback);
    EXPECT_LT(fallback, reloaded);
    EXPECT_EQ(ReadFileOrEmpty(f.confPath()), published);
  }
}

TEST(RemoteConfig, SecondaryTransferConfigurationTakesOnlyTheTransferKeys) {
  remoteFixture f;
  const config::Config cfg = f.writeAndLoad(
      f.localConf("secondary_mode ha_fallback\nsecondary_transfer_mode corvelle\nsecondary_server_ip 10.0.0.2\n"
                  "secondary_server_port 5001\nsecondary_server_path /second\nsecondary_server_user u2\n"
                  "secondary_server_pwd p2\nsecondary_server_ssl yes\nsecondary_server_opts -z\n"
                  "secondary_transfer_timeout 9\nserver_path_md5 sums\ntransfer_mode_user www\n"));
  const config::Config t = secondaryTransferConfig(cfg);
  EXPECT_EQ(t.PrimaryMethod, config::TransferMethod::kCorvelle);
  EXPECT_EQ(t.TransferMode, "corvelle");
  EXPECT_EQ(t.ServerIP, "10.0.0.2");
  EXPECT_EQ(t.ServerPort, 5001);
  EXPECT_EQ(t.ServerPath, "/second");
  EXPECT_EQ(t.ServerUser, "u2");
  EXPECT_EQ(t.ServerPwd, "p2");
  EXPECT_TRUE(t.ServerTLS);
  EXPECT_EQ(t.ServerOpts, "-z");
  EXPECT_EQ(t.TransferTO, 9);
  EXPECT_EQ(t.ServerPathMD5, "sums") << "the primary's";
  EXPECT_EQ(t.TransferModeUser, "www");
  EXPECT_EQ(t.Temporal, cfg.Temporal);
}

TEST(RemoteConfig, FetchingAndBootstrapNeedCorvelleOrLocal) {
  remoteFixture f;
  const config::Config cfg = f.writeAndLoad(f.localConf("transfer_mode ftp\n"));
  EXPECT_EQ(checkRemoteConfig(f.env, 1, cfg), cfg);
  EXPECT_THAT(f.log(), HasSubstr(" warning: cycle 1 remote config read remote md5 failed (" + kHash +
                                 ".md5): remote_config transfer_mode=\"ftp\" unsupported for remote fetch\n"));
  EXPECT_TRUE(f.runner.calls.empty());

  Status st = bootstrapRemoteConfigFiles(f.env, 1, "a.conf", "a.md5", "x", "y", cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "remote_config bootstrap unsupported transfer_mode=\"ftp\"");
}

TEST(RemoteConfigLocal, PlantedLinksAreRefusedAndNeverFollowed) {
  struct {
    std::string name;
    std::string link;  // planted at this path below the fixture, pointing at the victim
    bool published;    // the server publishes a new copy (else: no checksum, bootstrap)
    std::string warning;
  } cases[] = {
      {"configuration file", "home/kestrin_agent.conf", true, "remote config read local conf failed"},
      {"reload staging file", "home/kestrin_agent.conf.remote", true, "remote config write local conf failed"},
      {"local conf target", "server/conf/" + kHash + ".conf", false, "remote config bootstrap upload failed: write remote conf"},
      {"published checksum", "server/md5/" + kHash + ".md5", false, "remote config read remote md5 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remoteFixture f;
    const std::string text = f.localConf();
    const config::Config cfg = f.writeAndLoad(text);
    const std::string victim = f.dir.WriteFile("victim", "keep");
    if (c.published) f.publish(f.localConf("interval 99\n"));
    const std::string link = f.dir.Path(c.link);
    std::filesystem::create_directories(paths::Dir(link));
    if (c.link == "home/kestrin_agent.conf") {
      // The file the agent read at start-up was swapped for a link.
      ASSERT_EQ(::unlink(link.c_str()), 0);
      f.dir.WriteFile("victim", text);
    }
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const std::string victimBefore = ReadFileOrEmpty(victim);

    EXPECT_EQ(checkRemoteConfig(f.env, 1, cfg), cfg);
    EXPECT_THAT(f.log(), HasSubstr(" warning: cycle 1 " + c.warning));
    EXPECT_THAT(f.log(), HasSubstr("is a symlink"));
    EXPECT_EQ(ReadFileOrEmpty(victim), victimBefore);
    EXPECT_TRUE(isSymlinkPath(link)) << "the link itself is left alone";
  }
}

// On macOS /tmp, /var and /etc are links into /private: configured directories that
// are links are used as they resolve; only links below them are refused.
TEST(RemoteConfig, ConfiguredDirectoriesMayBeLinks) {
  remoteFixture f;
  std::filesystem::create_directories(f.dir.Path("real/home"));
  std::filesystem::create_directories(f.dir.Path("real/temporal"));
  std::filesystem::create_directories(f.dir.Path("real/server"));
  for (const std::string name : {"home", "temporal", "server"}) {
    ASSERT_EQ(::symlink(f.dir.Path("real/" + name).c_str(), f.dir.Path(name).c_str()), 0);
  }
  const config::Config local = f.writeAndLoad(f.localConf());
  checkRemoteConfig(f.env, 1, local);  // bootstrap into the linked server directory
  EXPECT_EQ(ReadFileOrEmpty(f.dir.Path("real/server/conf/" + kHash + ".conf")), f.localConf());
  const std::string published = f.localConf("interval 42\n");
  f.publish(published);
  const config::Config reloaded = checkRemoteConfig(f.env, 2, local);
  EXPECT_EQ(reloaded.Interval, 42) << f.log();
  EXPECT_EQ(reloaded.ConfPath, f.confPath());
  EXPECT_EQ(ReadFileOrEmpty(f.dir.Path("real/home/kestrin_agent.conf")), published);

  // An absolute subdirectory is a configured place of its own (here the only place
  // the checksum is looked for: the extra "md5" is gone).
  std::filesystem::remove_all(f.dir.Path("real/server/md5"));
  std::filesystem::create_directories(f.dir.Path("real/md5s"));
  ASSERT_EQ(::symlink(f.dir.Path("real/md5s").c_str(), f.dir.Path("md5s").c_str()), 0);
  const config::Config ownMD5 = f.writeAndLoad(f.localConf("server_path_md5 " + f.dir.Path("md5s") + "\n"));
  checkRemoteConfig(f.env, 3, ownMD5);
  EXPECT_EQ(ReadFileOrEmpty(f.dir.Path("real/md5s/" + kHash + ".md5")), Md5Hex(ReadFileOrEmpty(f.confPath())))
      << f.log();

  const config::Config viaCorvelle = f.writeAndLoad(f.localConf("transfer_mode corvelle\n"));
  auto server = std::make_shared<corvelleServer>();
  f.runner.respond = [server](const ProcessSpec& spec) { return (*server)(spec); };
  checkRemoteConfig(f.env, 3, viaCorvelle);
  EXPECT_THAT(server->sent, ElementsAre(kHash + ".conf", kHash + ".md5")) << f.log();
}

TEST(RemoteConfig, ChownHandsFilesOverWithoutFollowingLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir dir;
  const std::string file = dir.WriteFile("a.conf", "x");
  const std::string victim = dir.WriteFile("victim", "v");
  const std::string link = dir.Path("b.md5");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  fakeAccounts accounts;
  accounts.known["www"] = userLookupResult{4242, "www", 4343, {}};

  chownToTransferUser(accounts, "  ", {file});
  chownToTransferUser(accounts, "nobody-here", {file});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "blank or unknown user: nothing changes";
  EXPECT_THAT(accounts.lookups, ElementsAre("nobody-here"));

  chownToTransferUser(accounts, " www ", {file, link, dir.Path("missing")});
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "the link's target keeps its owner";
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
}

TEST(RemoteConfigCorvelle, BootstrapSendsStagedFilesAndRemovesThem) {
  struct {
    std::string failing;
    std::vector<std::string> sent;
    std::string error;
  } cases[] = {
      {"", {kHash + ".conf", kHash + ".md5"}, ""},
      {kHash + ".conf", {kHash + ".conf"}, "corvelle upload failed for " + kHash + ".conf"},
      {kHash + ".md5", {kHash + ".conf", kHash + ".md5"}, "corvelle upload failed for " + kHash + ".md5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    remoteFixture f;
    const std::string text = f.localConf("transfer_mode corvelle\nserver_ip 127.0.0.9\nserver_port 4100\n");
    const config::Config cfg = f.writeAndLoad(text);
    auto server = std::make_shared<corvelleServer>();
    server->failing = c.failing;
    f.runner.respond = [server](const ProcessSpec& spec) { return (*server)(spec); };

    EXPECT_EQ(checkRemoteConfig(f.env, 2, cfg), cfg);
    EXPECT_EQ(server->sent, c.sent);
    EXPECT_EQ(server->contents[kHash + ".conf"], text);
    EXPECT_EQ(server->modes[kHash + ".conf"], 0600u) << "the staged copy holds passwords";
    if (server->sent.size() == 2) {
      EXPECT_EQ(server->contents[kHash + ".md5"], Md5Hex(text));
    }
    const ProcessSpec& firstSend = f.runner.calls.at(f.runner.calls.size() - server->sent.size());
    EXPECT_THAT(firstSend.args, ElementsAre("-v", "-a", "127.0.0.9", "-p", "4100", f.dir.Path("temporal/" + kHash + ".conf")));
    EXPECT_THAT(f.log(), HasSubstr(" cycle 2 remote_config bootstrap "));
    if (c.error.empty()) {
      EXPECT_THAT(f.log(), Not(HasSubstr("bootstrap upload failed")));
    } else {
      EXPECT_THAT(f.log(), HasSubstr(" warning: cycle 2 remote config bootstrap upload failed: " + c.error + "\n"));
    }
    EXPECT_THAT(ListDir(f.dir.Path("temporal")), ::testing::IsEmpty()) << "staging files removed";
  }
}

TEST(RemoteConfigCorvelle, PlantedStagingLinksAreRefused) {
  for (const std::string suffix : {".conf", ".md5"}) {
    SCOPED_TRACE(suffix);
    remoteFixture f;
    const config::Config cfg = f.writeAndLoad(f.localConf("transfer_mode corvelle\nserver_ip 127.0.0.9\n"));
    auto server = std::make_shared<corvelleServer>();
    f.runner.respond = [server](const ProcessSpec& spec) { return (*server)(spec); };
    const std::string victim = f.dir.WriteFile("victim", "keep");
    const std::string link = f.dir.Path("temporal/" + kHash + suffix);
    std::filesystem::create_directories(f.dir.Path("temporal"));
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

    checkRemoteConfig(f.env, 1, cfg);
    EXPECT_THAT(f.log(), HasSubstr(" warning: cycle 1 remote config bootstrap upload failed: write temporary remote " +
                                   suffix.substr(1) + " \"" + link + "\": path \"" + link + "\" is a symlink\n"));
    EXPECT_TRUE(server->sent.empty());
    EXPECT_EQ(ReadFileOrEmpty(victim), "keep");
    EXPECT_THAT(ListDir(f.dir.Path("temporal")), ElementsAre(kHash + suffix)) << "only the planted link is left";
  }
}

}  // namespace
}  // namespace kestrin::agent
