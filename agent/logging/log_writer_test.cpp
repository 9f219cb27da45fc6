#include "agent/logging/log_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/format.h"
#include "common/strings.h"
#include "common/testing/fifo_trap.h"
#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using kestrin::testing::ReadFileOrEmpty;
using kestrin::testing::TempDir;

const std::string kStamp = "[0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] ";

// A line of exactly `size` bytes (newline included) that names its number.
std::string numberedLine(int n, size_t size = 100) {
  std::string s = Sprintf("line %04d ", n);
  s.resize(size - 1, 'x');
  s.push_back('\n');
  return s;
}

std::string numberedLines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += numberedLine(i);
  return s;
}

class fakeSyslog : public syslogWriter, public syslogDialer {
 public:
  Result<std::shared_ptr<syslogWriter>> Dial() override {
    if (dialError) return Error(*dialError);
    return std::shared_ptr<syslogWriter>(self.lock());
  }
  Status Info(std::string_view message) override {
    if (refuseNext) {
      refuseNext = false;
      return Error("refused");
    }
    messages.emplace_back(message);
    return OkStatus();
  }
  Status Close() override {
    closed = true;
    return OkStatus();
  }

  std::weak_ptr<fakeSyslog> self;
  std::optional<std::string> dialError;
  bool refuseNext = false;
  bool closed = false;
  std::vector<std::string> messages;
};

std::shared_ptr<fakeSyslog> newFakeSyslog() {
  auto s = std::make_shared<fakeSyslog>();
  s->self = s;
  return s;
}

struct fileWriterFixture {
  TempDir dir;
  std::string path = dir.Path("log/kestrin_agent.log");
  std::shared_ptr<MemorySink> diag = std::make_shared<MemorySink>();

  std::shared_ptr<agentLogWriter> open(int64_t maxSize, int64_t rotateCount) {
    auto w = newAgentLogWriter(path, maxSize, rotateCount, nullptr, diag);
    EXPECT_TRUE(w.ok()) << w.error().message();
    return w.ok() ? *w : nullptr;
  }
  // Lines 1 and 2 fill the log; line 3 needs a rotation, which fails after closing the
  // file: a non-empty directory stands where the rotated copy must go.
  std::shared_ptr<agentLogWriter> openAndFailARotation() {
    auto w = open(200, 1);
    w->Write(numberedLine(1));
    w->Write(numberedLine(2));
    dir.WriteFile("log/kestrin_agent.log.0/keep", "x");
    w->Write(numberedLine(3));
    return w;
  }
  std::string live() const { return ReadFileOrEmpty(path); }
  std::string rotated(int n) const { return ReadFileOrEmpty(path + "." + std::to_string(n)); }
};

TEST(AgentLogWriter, RotationRingKeepsEveryLineAndWrapsToZero) {
  fileWriterFixture f;
  auto w = f.open(1000, 2);
  for (int i = 1; i <= 25; ++i) w->Write(numberedLine(i));
  // Ten 100-byte lines fill the limit exactly; the eleventh rotates first.
  EXPECT_EQ(f.rotated(0), numberedLines(1, 10));
  EXPECT_EQ(f.rotated(1), numberedLines(11, 20));
  EXPECT_EQ(f.live(), numberedLines(21, 25));

  for (int i = 26; i <= 31; ++i) w->Write(numberedLine(i));
  EXPECT_EQ(f.rotated(0), numberedLines(21, 30)) << "third rotation overwrites the oldest copy";
  EXPECT_EQ(f.rotated(1), numberedLines(11, 20));
  EXPECT_EQ(f.live(), numberedLine(31));
  EXPECT_FALSE(kestrin::PathExists(f.path + ".2"));
  EXPECT_EQ(f.diag->Text(), "");
}

TEST(AgentLogWriter, RestartAppendsAndBeginsTheRingAtZeroAgain) {
  fileWriterFixture f;
  f.dir.WriteFile("log/kestrin_agent.log.0", "oldest\n");
  f.dir.WriteFile("log/kestrin_agent.log.1", "newest\n");
  f.dir.WriteFile("log/kestrin_agent.log", numberedLines(1, 9));
  auto w = f.open(1000, 2);
  w->Write(numberedLine(10));
  EXPECT_EQ(f.live(), numberedLines(1, 10)) << "existing log is appended to";
  w->Write(numberedLine(11));
  EXPECT_EQ(f.rotated(0), numberedLines(1, 10));
  EXPECT_EQ(f.rotated(1), "newest\n");
  EXPECT_EQ(f.live(), numberedLine(11));
}

TEST(AgentLogWriter, LineLongerThanTheLimitIsKeptWhole) {
  fileWriterFixture f;
  f.dir.WriteFile("log/kestrin_agent.log.0", "previous run\n");
  auto w = f.open(1000, 2);
  std::string longLine = numberedLine(1, 1500);
  w->Write(longLine);
  EXPECT_EQ(f.live(), longLine);
  EXPECT_EQ(f.rotated(0), "previous run\n") << "an empty live file is not rotated";
  w->Write(numberedLine(2));
  EXPECT_EQ(f.rotated(0), longLine);
  EXPECT_EQ(f.live(), numberedLine(2));
}

TEST(AgentLogWriter, CreatesMissingDirectoryAndFileWithStandardModes) {
  ::umask(022);
  fileWriterFixture f;
  f.path = f.dir.Path("a/b/agent.log");
  auto w = f.open(600000, 3);
  w->Write("hello\n");
  struct stat st;
  ASSERT_EQ(::stat(f.dir.Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(f.live(), "hello\n");
}

TEST(AgentLogWriter, OpenFailuresAreReported) {
  TempDir dir;
  std::string blocker = dir.WriteFile("plainfile", "x");
  ::mkdir(dir.Path("adir").c_str(), 0755);
  struct {
    std::string path;
    std::string prefix;
  } cases[] = {
      {blocker + "/agent.log", "create log dir: "},
      {dir.Path("adir"), "open logfile " + Quote(dir.Path("adir")) + ": open "},
  };
  for (const auto& c : cases) {
    auto w = newAgentLogWriter(c.path, 1000, 2, nullptr);
    ASSERT_FALSE(w.ok()) << c.path;
    EXPECT_THAT(w.error().message(), StartsWith(c.prefix));
  }
}

// The agent runs as root: a log path that is a link must not make it append to the
// link's target, and a FIFO must not hold up its start.
TEST(AgentLogWriter, LinksAndFifosAreRefusedAtTheStart) {
  TempDir dir;
  const std::string victim = dir.WriteFile("victim", "keep\n");
  const std::string link = dir.Path("link.log");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  auto linked = newAgentLogWriter(link, 1000, 2, nullptr);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(), Sprintf("open logfile %q: open %s: is a symbolic link", link, link));

  const std::string fifo = dir.Path("fifo.log");
  kestrin::testing::FifoTrap trap(fifo, kestrin::testing::FifoTrap::Victim::kWriter);
  auto piped = newAgentLogWriter(fifo, 1000, 2, nullptr);
  ASSERT_FALSE(piped.ok());
  EXPECT_EQ(piped.error().message(), Sprintf("open logfile %q: open %s: not a regular file", fifo, fifo));
  EXPECT_FALSE(trap.sprung()) << "the open waited on the FIFO";
  EXPECT_EQ(ReadFileOrEmpty(victim), "keep\n");
}

// A log silenced with /dev/null is taken; every other path that is no regular file
// stays refused, other devices and links to /dev/null included.
TEST(AgentLogWriter, DevNullIsTheOnlyNonRegularFileTaken) {
  TempDir dir;
  const std::string link = dir.Path("null.log");
  ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
  const std::string fifo = dir.Path("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct {
    std::string path;
    std::string error;  // empty: taken
  } cases[] = {
      {"/dev/null", ""},
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {"/dev//null", "open /dev//null: not a regular file"},
      {link, "open " + link + ": is a symbolic link"},
      {fifo, "open " + fifo + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto diag = std::make_shared<MemorySink>();
    auto w = newAgentLogWriter(c.path, 10, 2, nullptr, diag);
    if (!c.error.empty()) {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().message(), Sprintf("open logfile %q: %s", c.path, c.error));
      continue;
    }
    ASSERT_TRUE(w.ok()) << w.error().message();
    // Past the rotation limit too: nothing to rotate, nothing to report.
    for (int i = 0; i < 3; ++i) (*w)->Write(numberedLine(i));
    EXPECT_TRUE((*w)->Close().ok());
    EXPECT_EQ(diag->Text(), "");
  }
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null is still the device";
}

TEST(AgentLogWriter, ReopenAfterAFailedRotationRefusesALink) {
  fileWriterFixture f;
  auto w = f.openAndFailARotation();
  const std::string victim = f.dir.WriteFile("victim", "keep\n");
  ASSERT_EQ(::unlink(f.path.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), f.path.c_str()), 0);
  w->Write(numberedLine(4));
  EXPECT_EQ(ReadFileOrEmpty(victim), "keep\n");
  EXPECT_THAT(f.diag->Text(), HasSubstr(Sprintf("reopen logfile %q: open %s: is a symbolic link", f.path, f.path)));
  EXPECT_THAT(f.diag->Text(), HasSubstr(numberedLine(4))) << "the line is not lost";
}

TEST(AgentLogWriter, FailedRotationSendsLineToStandardErrorAndRecovers) {
  fileWriterFixture f;
  auto w = f.openAndFailARotation();
  EXPECT_THAT(f.diag->Text(), HasSubstr("kestrin_agent_go rotate warning: rotate logfile "));
  EXPECT_THAT(f.diag->Text(), HasSubstr("kestrin_agent_go logfile warning: "));
  EXPECT_THAT(f.diag->Text(), HasSubstr(numberedLine(3))) << "the failing line is not lost";
  EXPECT_EQ(f.live(), numberedLines(1, 2));

  ::unlink(f.dir.Path("log/kestrin_agent.log.0/keep").c_str());
  ::rmdir(f.dir.Path("log/kestrin_agent.log.0").c_str());
  w->Write(numberedLine(4));
  EXPECT_EQ(f.rotated(0), numberedLines(1, 2));
  EXPECT_EQ(f.live(), numberedLine(4));
}

TEST(AgentLogWriter, ClosedWriterDropsLines) {
  fileWriterFixture f;
  auto w = f.open(1000, 2);
  w->Write("before\n");
  ASSERT_TRUE(w->Close().ok());
  w->Write("after\n");
  EXPECT_EQ(f.live(), "before\n");
  EXPECT_EQ(f.diag->Text(), "");
}

TEST(AgentLogWriter, SyslogModeSendsTrimmedLines) {
  for (std::string path : {"syslog", "SYSLOG", " Syslog "}) {
    auto sys = newFakeSyslog();
    auto diag = std::make_shared<MemorySink>();
    auto w = newAgentLogWriter(path, 1000, 2, sys, diag);
    ASSERT_TRUE(w.ok()) << path;
    EXPECT_EQ((*w)->mode(), "syslog");
    Logger logger(*w);
    logger.SetTimestampSource([] { return std::string("2025/03/07 14:05:09"); });
    logger.Print("first message");
    (*w)->Write("  \n");
    logger.Print("second message");
    EXPECT_THAT(sys->messages, ElementsAre("2025/03/07 14:05:09 first message",
                                           "2025/03/07 14:05:09 second message"));
    ASSERT_TRUE((*w)->Close().ok());
    EXPECT_TRUE(sys->closed);
    EXPECT_EQ(diag->Text(), "");
  }
}

TEST(AgentLogWriter, SyslogFailures) {
  auto sys = newFakeSyslog();
  sys->dialError = "no log daemon";
  auto w = newAgentLogWriter("syslog", 1000, 2, sys);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "connect syslog: no log daemon");

  sys->dialError.reset();
  auto diag = std::make_shared<MemorySink>();
  w = newAgentLogWriter("syslog", 1000, 2, sys, diag);
  ASSERT_TRUE(w.ok());
  sys->refuseNext = true;
  (*w)->Write("refused line\n");
  (*w)->Write("accepted line\n");
  EXPECT_EQ(diag->Text(), "kestrin_agent_go syslog warning: refused\nrefused line\n");
  EXPECT_THAT(sys->messages, ElementsAre("accepted line")) << "connection stays open";
}

TEST(AgentLogWriter, ConcurrentLinesNeverInterleaveOrGetLost) {
  fileWriterFixture f;
  auto w = f.open(4096, 200);
  Logger logger(w);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) logger.Printf("thread %d line %d %s", t, i, std::string(40, 'z'));
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> seen;
  int files = 0;
  auto collect = [&](const std::string& text) {
    EXPECT_LE(text.size(), 4096u);
    for (const auto& line : Split(text, "\n")) {
      if (line.empty()) continue;
      EXPECT_TRUE(seen.insert(line.substr(20)).second) << "duplicate " << line;
      EXPECT_THAT(line, ::testing::MatchesRegex(kStamp + "thread [0-9] line [0-9]+ z{40}"));
    }
  };
  collect(f.live());
  for (int i = 0; kestrin::PathExists(f.path + "." + std::to_string(i)); ++i, ++files) collect(f.rotated(i));
  EXPECT_GT(files, 10);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(f.diag->Text(), "");
}

}  // namespace
}  // namespace kestrin::agent
