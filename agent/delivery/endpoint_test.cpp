#include "agent/delivery/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/delivery/delivery_test_util.h"
#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Exited;
using testing::FakeEnv;

// The primary endpoint of a configuration whose transfer_mode is `mode`, with the
// method settled from that text as the configuration reader does (a blank text is
// kept blank here, which the reader would have replaced).
transferEndpoint Endpoint(std::string mode) {
  config::Config cfg;
  cfg.TransferMode = std::move(mode);
  cfg.PrimaryMethod = config::parseTransferMethod(cfg.TransferMode);
  cfg.ServerIP = "10.0.0.5";
  cfg.ServerPort = 4000;
  cfg.ServerPath = "/srv/in";
  return primaryEndpointFromConfig(cfg);
}

constexpr char kFtpUploaded[] =
    "Connected to 10.0.0.5.\n220 (ftpd)\n230 Login successful.\nLocal directory now: /x\n"
    "250 Directory successfully changed.\nlocal: a remote: a\n229 Entering Extended Passive Mode\n"
    "150 Ok to send data.\n226 Transfer complete.\n553 bytes sent in 00:00\n221 Goodbye.\n";

TEST(SendEndpointOnceTest, ArgumentListsByMode) {
  struct Case {
    std::string mode;
    std::string user;
    std::string options;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"corvelle", "kestrin", "", {"corvelle_client", "-v", "-a", "10.0.0.5", "-p", "4000", "/t/a.data"}},
      {"  CorVelle ", "kestrin", "-z   -y  proxy:3128", {"corvelle_client", "-v", "-a", "10.0.0.5", "-p", "4000", "-z", "-y", "proxy:3128", "/t/a.data"}},
      {"ftp", "kestrin", "-p  -d", {"ftp", "-n", "-v", "-p", "-d", "10.0.0.5", "4000"}},
      {"ssh", "ops", "", {"scp", "-P", "4000", "/t/a.data", "ops@10.0.0.5:/srv/in"}},
      {"SSH", "  ", "", {"scp", "-P", "4000", "/t/a.data", "kestrin@10.0.0.5:/srv/in"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeEnv f;
    f.runner.respond = [](const ProcessSpec&) { return Exited(0, kFtpUploaded); };
    transferEndpoint e = Endpoint(c.mode);
    e.user = c.user;
    e.options = c.options;
    EXPECT_TRUE(sendEndpointOnce(f.env, "/t/a.data", 3, e));
    ASSERT_EQ(f.runner.calls.size(), 1u);
    EXPECT_THAT(f.runner.argv(0), ElementsAreArray(c.argv));
    EXPECT_EQ(f.runner.calls[0].capture, ProcessSpec::Capture::kCombined);
    EXPECT_EQ(f.runner.calls[0].timeout, std::chrono::seconds(30));
  }
}

TEST(SendEndpointOnceTest, FtpFeedsItsScriptOnStandardInput) {
  FakeEnv f;
  f.runner.respond = [](const ProcessSpec&) { return Exited(0, kFtpUploaded); };
  transferEndpoint e = Endpoint("ftp");
  e.user = "up";
  e.password = "s3 cret";
  ASSERT_TRUE(sendEndpointOnce(f.env, "/var/tmp/x/abc.1.data", 1, e));
  EXPECT_EQ(f.runner.calls.at(0).stdin_data.value_or(""),
            "quote USER up\nquote PASS s3 cret\nbinary\nlcd \"/var/tmp/x\"\ncd \"/srv/in\"\n"
            "put \"abc.1.data\"\nquit\n");
  EXPECT_TRUE(f.sink->Contains("cycle 1 primary transfer ok (ftp): /var/tmp/x/abc.1.data"));
}

// The ftp program exits with status 0 whatever happened; only a transcript that shows
// the upload accepted and completed counts as delivered.
TEST(SendEndpointOnceTest, FtpSuccessNeedsAConfirmedUpload) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kFtpUploaded, true},
      {"ftp: Can't connect to `10.0.0.5:4000': Connection refused\nNot connected.\n", false},
      {"220 x\n530 Login incorrect.\n150 Ok\n226 Transfer complete.\n", false},
      {"220 x\n230 ok\n550 Failed to change directory.\n229 pasv\n553 Could not create file.\n", false},
      {"220 x\n230 ok\n250 Directory successfully changed.\n221 Goodbye.\n", false},
      {"", false},
      // tnftp against a server without passive mode: EPSV and PASV refused, then the
      // upload goes through in active mode (vsftpd with pasv_enable=NO).
      {"220 (vsFTPd 3.0.3)\n230 Login successful.\n230 Already logged in.\n200 Switching to Binary mode.\n"
       "Local directory now: /x\n250 Directory successfully changed.\nlocal: a remote: a\n550 Permission denied.\n"
       "200 PORT command successful. Consider using PASV.\n150 Ok to send data.\n226 Transfer complete.\n"
       "6 bytes sent in 00:00 (15.25 KiB/s)\n221 Goodbye.\n",
       true},
      {"230 ok\nlocal: a remote: a\n500 'EPSV': command not understood.\n227 Entering Passive Mode (127,0,0,1,4,1).\n"
       "150 Ok to send data.\n226 Transfer complete.\n",
       true},
      // Refused before the put (the file would land elsewhere), by the store itself, or
      // during the transfer.
      {"230 ok\n550 Failed to change directory.\nlocal: a remote: a\n229 epsv\n150 Ok\n226 Transfer complete.\n", false},
      {"230 ok\nlocal: a remote: a\n550 Permission denied.\n200 PORT ok\n553 Could not create file.\n", false},
      {"230 ok\nlocal: a remote: a\n229 epsv\n150 Ok to send data.\n451 Failure writing to local file.\n", false},
      {"230 ok\nlocal: a remote: a\n229 epsv\n150 Ok\n226 Transfer complete.\n530 Not logged in.\n", false},
  };
  for (const auto& entry : cases) {
    const std::string& transcript = entry.first;
    const bool want = entry.second;
    FakeEnv f;
    f.runner.respond = [&](const ProcessSpec&) { return Exited(0, transcript); };
    EXPECT_EQ(sendEndpointOnce(f.env, "/t/a.data", 1, Endpoint("ftp")), want) << transcript;
    if (!want) {
      EXPECT_TRUE(f.sink->Contains("ftp transfer failed: file=/t/a.data err=upload not confirmed"));
    }
  }
}

TEST(SendEndpointOnceTest, TimeoutDefaultsToThirtySeconds) {
  for (int64_t configured : {0, -5, 7}) {
    FakeEnv f;
    transferEndpoint e = Endpoint("corvelle");
    e.timeoutSec = configured;
    (void)sendEndpointOnce(f.env, "/t/a.data", 1, e);
    EXPECT_EQ(f.runner.calls.at(0).timeout, std::chrono::seconds(configured < 1 ? 30 : configured));
  }
}

TEST(CorvelleArgsTest, PasswordSslAndOptions) {
  struct Case {
    std::string options, ssl, password;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", "0", "", {}},
      {"", "1", " pw ", {"-x", " pw ", "-c"}},
      {"", "1 ", "   ", {"-c"}},
      {"", "true", "", {}},
      {"", "yes", "", {}},  // only the configuration reader turns "yes" into "1"
      {"  -z\t-q   -r  ", "0", "p", {"-x", "p", "-z", "-q", "-r"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(corvelleArgs(c.options, config::tlsSwitchOn(c.ssl), c.password), ElementsAreArray(c.want))
        << c.options << "|" << c.ssl << "|" << c.password;
  }
}

TEST(CorvelleArgsTest, NormalisedYesTurnsTlsOn) {
  config::Config cfg;
  cfg.ServerSSL = " YES ";
  cfg = config::normalizeConfigCompat(cfg);
  const transferEndpoint e = primaryEndpointFromConfig(cfg);
  EXPECT_THAT(corvelleArgs(e.options, e.tls, e.password), ElementsAre("-c"));
}

TEST(SendEndpointOnceTest, OutcomesAndTheirLogTexts) {
  struct Case {
    std::string name;
    Result<ProcessResult> answer;
    bool want;
    std::string text;
  };
  ProcessResult timedOut = Exited(0);
  timedOut.outcome = ProcessResult::Outcome::kTimedOut;
  const std::vector<Case> cases = {
      {"exit 0 with error text", Exited(0, "error: denied"), true,
       "cycle 4 primary transfer ok (corvelle): /t/a.data"},
      {"non-zero", Exited(1, "  refused\n"), false,
       "warning: cycle 4 primary corvelle transfer failed: file=/t/a.data err=exit status 1 output=refused"},
      {"timed out whatever the status", timedOut, false,
       "warning: cycle 4 primary corvelle transfer timed out after 30s: /t/a.data"},
      {"cannot start", Result<ProcessResult>(Error("exec: \"corvelle_client\": not found")), false,
       "warning: cycle 4 primary corvelle transfer failed: file=/t/a.data err=exec: \"corvelle_client\": not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv f;
    f.runner.respond = [&](const ProcessSpec&) { return c.answer; };
    EXPECT_EQ(sendEndpointOnce(f.env, "/t/a.data", 4, Endpoint("corvelle")), c.want);
    EXPECT_TRUE(f.sink->Contains(c.text)) << f.sink->Text();
  }
}

TEST(SendEndpointOnceTest, UnsupportedModeKeepsTheFile) {
  FakeEnv f;
  transferEndpoint e = Endpoint("Rsync");
  e.label = "secondary";
  EXPECT_FALSE(sendEndpointOnce(f.env, "/t/a.data", 2, e));
  EXPECT_TRUE(f.runner.calls.empty());
  EXPECT_TRUE(f.sink->Contains(
      "warning: cycle 2 secondary transfer_mode=\"Rsync\" unsupported in this phase, file kept at /t/a.data"));
}

// A real child that hangs is killed at the deadline, together with its own children.
TEST(SendEndpointOnceTest, HangingClientIsKilledAtTheDeadline) {
  kestrin::testing::TempDir dir;
  kestrin::testing::FakeTools tools;
  const std::string pidFile = dir.Path("grandchild.pid");
  tools.Add("corvelle_client", "sleep 30 &\necho $! > " + pidFile + "\nwait\n");
  Logger log(std::make_shared<MemorySink>());
  auto sink = std::static_pointer_cast<MemorySink>(log.sink());
  transferEndpoint e = Endpoint("corvelle");
  e.timeoutSec = 1;
  const std::string file = dir.WriteFile("a.data", "x");
  osCommandRunner runner;
  EXPECT_FALSE(sendEndpointOnce(DeliveryEnv(log, runner), file, 9, e));
  EXPECT_TRUE(sink->Contains("warning: cycle 9 primary corvelle transfer timed out after 1s: " + file))
      << sink->Text();
  const std::string pid = kestrin::testing::ReadFileOrEmpty(pidFile);
  ASSERT_FALSE(pid.empty());
  // The grandchild was in the killed process group; give the kernel a moment to reap.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(std::stoi(pid), 0) != 0;
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
}

TEST(CopyToServerPathTest, CreatesDirectoryAndReplacesExistingFile) {
  kestrin::testing::TempDir dir;
  const std::string source = dir.WriteFile("tmp/abc.5.data", "new content");
  const std::string target = dir.Path("in/deep");
  auto first = copyToServerPath(source, target);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, target + "/abc.5.data");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  dir.WriteFile("in/deep/abc.5.data", "old and longer content");
  ASSERT_TRUE(copyToServerPath(source, target).ok());
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(*first), "new content");
  // Nothing else is left in the directory.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(target)) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1);
}

// The configured directory is trusted as it stands, a link included (on macOS /tmp is
// one); a link in place of the file is refused, through the link or not.
TEST(CopyToServerPathTest, RefusesSymbolicLinksAndMissingSource) {
  kestrin::testing::TempDir dir;
  const std::string source = dir.WriteFile("abc.5.data", "data");
  const std::string victim = dir.WriteFile("victim", "keep");
  ASSERT_EQ(::mkdir(dir.Path("in").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(victim.c_str(), dir.Path("in/abc.5.data").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("in").c_str(), dir.Path("linked").c_str()), 0);

  EXPECT_FALSE(copyToServerPath(source, dir.Path("in")).ok());
  EXPECT_FALSE(copyToServerPath(source, dir.Path("linked")).ok());
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(victim), "keep");
  auto viaDirLink = copyToServerPath(dir.WriteFile("other.6.data", "d"), dir.Path("linked"));
  ASSERT_TRUE(viaDirLink.ok()) << viaDirLink.error().message();
  EXPECT_EQ(*viaDirLink, dir.Path("linked/other.6.data"));
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(dir.Path("in/other.6.data")), "d");

  auto missing = copyToServerPath(dir.Path("nope.data"), dir.Path("out"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("open source data file"));
}

TEST(SendEndpointOnceTest, BlankModeDeliversLocally) {
  kestrin::testing::TempDir dir;
  FakeEnv f;
  transferEndpoint e = Endpoint("  ");
  e.path = dir.Path("in");
  const std::string file = dir.WriteFile("abc.7.data", "payload");
  EXPECT_TRUE(sendEndpointOnce(f.env, file, 1, e));
  EXPECT_TRUE(f.runner.calls.empty());
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(dir.Path("in/abc.7.data")), "payload");
  EXPECT_TRUE(f.sink->Contains("cycle 1 primary transfer ok (local): " + dir.Path("in/abc.7.data")));
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(file), "payload");  // the source is untouched
}

}  // namespace
}  // namespace kestrin::agent
