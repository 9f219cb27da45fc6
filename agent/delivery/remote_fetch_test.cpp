#include "agent/delivery/remote_fetch.h"
#include "agent/delivery/guarded_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "agent/delivery/delivery_test_util.h"
#include "common/files.h"
#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Exited;
using testing::FakeEnv;
using kestrin::testing::TempDir;

TEST(RemoteCandidatesTest, ByName) {
  struct Case {
    std::string base, sub;
    std::vector<std::string> extras;
    std::vector<std::string> local, corvelle;
  };
  const std::vector<Case> cases = {
      {"/srv/in", "md5", {"md5"}, {"/srv/in/md5/N"}, {"N", "/srv/in/N", "md5/N", "/srv/in/md5/N"}},
      {"/srv/in", "", {}, {"/srv/in/N"}, {"N", "/srv/in/N"}},
      {"/srv/in", "/abs/dir", {"conf"}, {"/abs/dir/N", "/srv/in/conf/N"},
       {"N", "/srv/in/N", "/abs/dir/N", "conf/N", "/srv/in/conf/N"}},
      {"", "md5", {"  "}, {"md5/N", "N"}, {"N", "md5/N"}},
      {"/srv//in/", "./x/../md5", {}, {"/srv/in/md5/N"}, {"N", "/srv/in/N", "md5/N", "/srv/in/md5/N"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + "|" + c.sub);
    EXPECT_THAT(commandRemoteCandidates(c.base, c.sub, c.extras, "N"), ElementsAreArray(c.local));
    EXPECT_THAT(corvelleRemoteCandidates(c.base, c.sub, c.extras, "N"), ElementsAreArray(c.corvelle));
  }
}

TEST(NotFoundOutputTest, Phrases) {
  const std::map<std::string, bool> cases = {
      {"", false},
      {"   \n", false},
      {"ERROR OPENING file x", true},
      {"server: No such file", true},
      {"x.md5 Not Found", true},
      {"file does not exist", true},
      {"it doesn't exist", true},
      {"cannot stat 'x'", true},
      {"Failed to get x", true},
      {"connection refused", false},
      {"authentication failed", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isCorvelleNotFoundOutput(text), want) << text;
}

// A fake server behind the recording runner: `files` maps candidate names to contents;
// other names answer "not found". Every receive lands where the client would put it.
struct FetchFixture {
  TempDir dir;
  FakeEnv f;
  config::Config cfg;
  std::map<std::string, std::string> files;
  std::map<std::string, ProcessResult> special;
  std::vector<std::string> workDirs;

  FetchFixture() {
    cfg.Temporal = dir.Path("spool");
    cfg.ServerPath = "/srv/in";
    cfg.ServerIP = "10.1.1.1";
    cfg.ServerPort = 41121;
    f.runner.respond = [this](const ProcessSpec& spec) -> Result<ProcessResult> {
      workDirs.push_back(spec.dir);
      const std::string& name = spec.args.back();
      if (auto it = special.find(name); it != special.end()) return it->second;
      auto it = files.find(name);
      if (it == files.end()) return Exited(1, "Error opening " + name);
      std::ofstream(spec.dir + "/" + name) << it->second;
      return Exited(0);
    };
  }
  FetchRequest checksum(bool quiet = false) {
    return FetchRequest{"md5", {"md5"}, "abc.md5", 4, "remote_config", quiet};
  }
};

TEST(FetchRemoteFileTest, CorvelleTriesCandidatesInOrderInFreshDirectories) {
  FetchFixture fx;
  fx.special["/srv/in/abc.md5"] = Exited(2, "authentication failed");
  ProcessResult timedOut = Exited(0);
  timedOut.outcome = ProcessResult::Outcome::kTimedOut;
  fx.special["md5/abc.md5"] = timedOut;
  fx.special["abc.md5"] = Exited(0);  // claims success, leaves nothing
  ProcessResult served = Exited(0);
  fx.f.runner.respond = [&, inner = fx.f.runner.respond](const ProcessSpec& spec) {
    if (spec.args.back() == "/srv/in/md5/abc.md5") {
      std::ofstream(spec.dir + "/abc.md5") << "0123";
      fx.workDirs.push_back(spec.dir);
      return Result<ProcessResult>(served);
    }
    return inner(spec);
  };
  auto got = fetchRemoteFile(fx.f.env, fx.cfg, fx.checksum());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "0123");
  ASSERT_EQ(fx.f.runner.calls.size(), 4u);
  EXPECT_THAT(fx.f.runner.argv(3),
              ElementsAre("corvelle_client", "-v", "-g", "-a", "10.1.1.1", "-p", "41121",
                          "/srv/in/md5/abc.md5"));
  const std::string log = fx.f.sink->Text();
  EXPECT_THAT(log, HasSubstr("candidate \"abc.md5\" failed: download succeeded but expected file \"abc.md5\" was not found"));
  EXPECT_THAT(log, HasSubstr("warning: cycle 4 remote_config corvelle fetch candidate \"/srv/in/abc.md5\" failed: command failed: exit status 2 output=authentication failed"));
  EXPECT_THAT(log, HasSubstr("timed out after 30s while fetching \"md5/abc.md5\""));
  // Every attempt had its own directory under temporal, and none is left behind.
  std::set<std::string> unique(fx.workDirs.begin(), fx.workDirs.end());
  EXPECT_EQ(unique.size(), 4u);
  for (const std::string& d : unique) {
    EXPECT_EQ(std::filesystem::path(d).parent_path(), fx.cfg.Temporal);
    EXPECT_THAT(std::filesystem::path(d).filename().string(), HasSubstr(".corvelle-fetch-"));
    EXPECT_FALSE(std::filesystem::exists(d));
  }
}

TEST(FetchRemoteFileTest, NothingFoundIsTheDistinguishedError) {
  FetchFixture fx;
  fx.special["abc.md5"] = Exited(1, "connection refused");
  auto got = fetchRemoteFile(fx.f.env, fx.cfg, fx.checksum(/*quiet=*/true));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(remoteFileNotFound()));
  EXPECT_EQ(got.error().message(), "remote file not found: abc.md5");
  EXPECT_TRUE(fx.f.sink->Text().empty());  // quiet: the failed candidate is not logged
  // A different error with the same text is not the sentinel.
  EXPECT_FALSE(Error("remote file not found: abc.md5").Is(remoteFileNotFound()));
}

TEST(FetchRemoteFileTest, UnsupportedModesStartNothing) {
  for (std::string mode : {"ftp", " SSH "}) {
    FetchFixture fx;
    fx.cfg.TransferMode = mode;
    fx.cfg = config::normalizeConfigCompat(fx.cfg);
    auto got = fetchRemoteFile(fx.f.env, fx.cfg, fx.checksum());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "remote_config transfer_mode=\"" + mode + "\" unsupported for remote fetch");
    EXPECT_FALSE(got.error().Is(remoteFileNotFound()));
    EXPECT_TRUE(fx.f.runner.calls.empty());
  }
}

TEST(FetchRemoteFileTest, LocalReadsFirstExistingCandidateAndRefusesLinks) {
  TempDir dir;
  FakeEnv f;
  config::Config cfg;
  cfg.TransferMode = "";
  cfg.PrimaryMethod = config::parseTransferMethod(cfg.TransferMode);
  cfg.ServerPath = dir.path();
  FetchRequest req{"/nowhere", {"md5"}, "abc.md5", 1, "fim", false};
  auto missing = fetchRemoteFile(f.env, cfg, req);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(remoteFileNotFound()));

  dir.WriteFile("md5/abc.md5", "sum");
  auto found = fetchRemoteFile(f.env, cfg, req);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "sum");

  const std::string victim = dir.WriteFile("secret", "s");
  req.subdirectory = "links";
  std::filesystem::create_directories(dir.Path("links"));
  ASSERT_EQ(::symlink(victim.c_str(), dir.Path("links/abc.md5").c_str()), 0);
  auto linked = fetchRemoteFile(f.env, cfg, req);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(),
            "fim read local candidate \"" + dir.Path("links/abc.md5") + "\": path \"" +
                dir.Path("links/abc.md5") + "\" is a symlink");
  EXPECT_TRUE(f.runner.calls.empty());
}

// A file the server has but that is larger than the caller's bound ends the search
// with an error: it is neither "not found" nor worth reading into memory.
TEST(FetchRemoteFileTest, OversizedFileEndsTheSearch) {
  FetchFixture fx;
  fx.files["abc.md5"] = std::string(65, 'f');
  fx.files["/srv/in/abc.md5"] = "small";
  FetchRequest req = fx.checksum();
  req.maxBytes = 64;
  auto got = fetchRemoteFile(fx.f.env, fx.cfg, req);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(FileTooLarge()));
  EXPECT_FALSE(got.error().Is(remoteFileNotFound()));
  EXPECT_THAT(got.error().message(), HasSubstr("remote_config corvelle fetch candidate \"abc.md5\": "));
  EXPECT_EQ(fx.f.runner.calls.size(), 1u) << "no further candidate is asked for";

  TempDir dir;
  FakeEnv local;
  config::Config cfg;
  cfg.TransferMode = "local";
  cfg.PrimaryMethod = config::TransferMethod::kLocal;
  cfg.ServerPath = dir.path();
  dir.WriteFile("md5/abc.md5", std::string(65, 'f'));
  auto read = fetchRemoteFile(local.env, cfg, req);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().Is(FileTooLarge()));
}

TEST(FetchRemoteViaCorvelleTest, EmptyTemporalAndTmpdirUseSlashTmp) {
  FetchFixture fx;
  fx.cfg.Temporal = "  ";
  const char* old = ::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", "", 1);
  fx.files["abc.md5"] = "v";
  auto got = fetchRemoteViaCorvelle(fx.f.env, "abc.md5", fx.cfg);
  if (old != nullptr) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->bytes, "v");
  EXPECT_EQ(std::filesystem::path(fx.workDirs.at(0)).parent_path(), "/tmp");
}

TEST(FetchRemoteViaCorvelleTest, RemovesFetchDirectoriesOfDeadProcessesOnly) {
  FetchFixture fx;
  const std::string dead = fx.cfg.Temporal + "/.corvelle-fetch-dead01";
  const std::string fresh = fx.cfg.Temporal + "/.corvelle-fetch-fresh1";
  std::filesystem::create_directories(dead + "/inner");
  std::filesystem::create_directories(fresh);
  std::ofstream(dead + "/inner/x") << "x";
  std::filesystem::last_write_time(dead, std::filesystem::file_time_type::clock::now() -
                                             std::chrono::minutes(10));
  fx.files["abc.md5"] = "v";
  ASSERT_TRUE(fetchRemoteViaCorvelle(fx.f.env, "abc.md5", fx.cfg).ok());
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST(FetchRemoteViaCorvelleTest, PasswordAndTlsReachTheClient) {
  FetchFixture fx;
  fx.cfg.ServerPwd = "p w";
  fx.cfg.ServerSSL = "1";
  fx.cfg.ServerOpts = "-z";
  fx.cfg.TransferTO = 5;
  fx.cfg = config::normalizeConfigCompat(fx.cfg);
  (void)fetchRemoteViaCorvelle(fx.f.env, "x.md5", fx.cfg);
  EXPECT_THAT(fx.f.runner.argv(0), ElementsAre("corvelle_client", "-v", "-g", "-a", "10.1.1.1", "-p",
                                               "41121", "-x", "p w", "-c", "-z", "x.md5"));
  EXPECT_EQ(fx.f.runner.calls[0].timeout, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kestrin::agent
