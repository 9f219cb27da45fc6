#include "agent/delivery/buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "agent/delivery/delivery_test_util.h"
#include "common/digest.h"
#include "common/testing/fifo_trap.h"
#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Exited;
using testing::FakeEnv;
using kestrin::testing::ReadFileOrEmpty;
using kestrin::testing::TempDir;

// Two corvelle servers told apart by address; `down` lists the ones that fail.
struct Fixture {
  TempDir dir;
  FakeEnv f;
  config::Config cfg;
  std::set<std::string> down;
  std::vector<std::string> sent;  // "<host> <base name>" in order

  explicit Fixture(std::string secondaryMode = "never") {
    cfg.AgentName = "agent-1";
    cfg.Temporal = dir.Path("spool");
    cfg.ServerIP = "primary";
    cfg.SecondaryIP = "secondary";
    cfg.SecondaryMode = std::move(secondaryMode);
    cfg.XMLBuffer = 1;
    cfg = config::normalizeConfigCompat(cfg);
    std::filesystem::create_directories(cfg.Temporal);
    f.runner.respond = [this](const ProcessSpec& spec) -> Result<ProcessResult> {
      const std::string& host = spec.args.at(2);
      if (down.count(host) != 0) return Exited(1, "connection refused");
      sent.push_back(host + " " + std::filesystem::path(spec.args.back()).filename().string());
      return Exited(0);
    };
  }
  std::string prefix() const { return Md5Hex(cfg.AgentName); }
  std::string dataFile(const std::string& dirPath, int64_t ts, std::string_view content = "x") {
    const std::string name = prefix() + "." + std::to_string(ts) + ".data";
    std::filesystem::create_directories(dirPath);
    const std::string path = dirPath + "/" + name;
    FILE* fp = std::fopen(path.c_str(), "w");
    std::fwrite(content.data(), 1, content.size(), fp);
    std::fclose(fp);
    return path;
  }
  std::string name(int64_t ts) const { return prefix() + "." + std::to_string(ts) + ".data"; }
  std::vector<std::string> entries(const std::string& dirPath) const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(dirPath)) return names;
    for (const auto& e : std::filesystem::directory_iterator(dirPath)) {
      if (!e.is_directory()) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(SecondaryPolicyTest, AttemptsAndResultsByMode) {
  struct Case {
    std::string mode;
    std::set<std::string> down;
    std::vector<std::string> attempts;  // hosts tried
    bool delivered, secondaryDelivered;
  };
  const std::vector<Case> cases = {
      {"never", {"primary"}, {"primary"}, false, true},
      {"misspelt", {"primary"}, {"primary"}, false, true},
      {"always", {}, {"primary", "secondary"}, true, true},
      {"ALWAYS", {"secondary"}, {"primary", "secondary"}, true, false},
      {"always", {"primary"}, {"primary", "secondary"}, false, true},
      {"on_error", {}, {"primary"}, true, true},
      {"on_error", {"primary"}, {"primary", "secondary"}, true, true},
      {"ha_fallback", {"primary", "secondary"}, {"primary", "secondary"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Fixture fx(c.mode);
    fx.down = c.down;
    const std::string file = fx.dataFile(fx.cfg.Temporal, 100);
    PolicyOutcome got = sendWithSecondaryPolicy(fx.f.env, file, 1, fx.cfg);
    std::vector<std::string> hosts;
    for (const ProcessSpec& s : fx.f.runner.calls) hosts.push_back(s.args.at(2));
    EXPECT_THAT(hosts, ElementsAreArray(c.attempts));
    EXPECT_EQ(got.delivered, c.delivered);
    EXPECT_EQ(got.secondaryDelivered, c.secondaryDelivered);
  }
}

TEST(SecondaryPolicyTest, AlwaysWithDisabledSecondaryWarns) {
  Fixture fx("always");
  fx.cfg.SecondaryTM = "  ";
  PolicyOutcome got = sendWithSecondaryPolicy(fx.f.env, fx.dataFile(fx.cfg.Temporal, 1), 5, fx.cfg);
  EXPECT_TRUE(got.delivered);
  EXPECT_TRUE(got.secondaryDelivered);
  EXPECT_EQ(fx.f.runner.calls.size(), 1u);
  EXPECT_TRUE(fx.f.sink->Contains(
      "warning: cycle 5 secondary_mode=always but secondary endpoint is disabled/invalid"));
}

TEST(ExtractDataTimestampTest, Names) {
  struct Case {
    std::string name;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"abc.123.data", 123},          {"abc.-5.data", -5},
      {"abc.+7.data", 7},             {"abc.12x.data", std::nullopt},
      {"abc..data", std::nullopt},    {"a.b.123.data", std::nullopt},
      {"abc.123.datasent", std::nullopt}, {"abc.99999999999999999999.data", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extractDataTimestamp(c.name), c.want) << c.name;
}

TEST(BufferPolicyTest, LimitsAndFailures) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    bool want;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"xml_buffer 0", [](Fixture& fx) { fx.cfg.XMLBuffer = 0; }, false, ""},
      {"free space below minimum", [](Fixture& fx) { fx.f.fs.available = 1023ull << 20; }, false, ""},
      {"free space exactly minimum", [](Fixture& fx) { fx.f.fs.available = 1024ull << 20; }, true, ""},
      {"statfs fails", [](Fixture& fx) { fx.f.fs.fail = true; }, false,
       "warning: buffer policy free-disk check failed ("},
      {"statfs fails but test off",
       [](Fixture& fx) {
         fx.f.fs.fail = true;
         fx.cfg.TemporalMinMB = 0;
       },
       true, ""},
      {"three files, limit three", [](Fixture& fx) { fx.cfg.TemporalMaxF = 3; }, true, ""},
      {"three files, limit two", [](Fixture& fx) { fx.cfg.TemporalMaxF = 2; }, false, ""},
      {"size over one MiB",
       [](Fixture& fx) {
         fx.cfg.TemporalMaxSMB = 1;
         fx.dataFile(fx.cfg.Temporal, 9, std::string(1 << 20, 'x'));
       },
       false, ""},
      {"missing directory", [](Fixture& fx) { fx.cfg.Temporal += "/gone"; fx.cfg.TemporalMinMB = 0; },
       false, "warning: buffer policy temporal stats failed ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.dataFile(fx.cfg.Temporal, 1);
    fx.dataFile(fx.cfg.Temporal, 2);
    // Other agents' files and finished files count; directories and other names do not.
    std::filesystem::create_directories(fx.cfg.Temporal + "/sub.data");
    std::ofstream(fx.cfg.Temporal + "/other.3.datasent") << "y";
    std::ofstream(fx.cfg.Temporal + "/notes.txt") << "z";
    c.setup(fx);
    EXPECT_EQ(writeToBuffer(fx.f.env, fx.cfg.Temporal, fx.cfg), c.want);
    if (!c.log.empty()) {
      EXPECT_TRUE(fx.f.sink->Contains(c.log)) << fx.f.sink->Text();
    }
  }
}

TEST(FinishPrimaryDataFileTest, KeepRemoveOrRename) {
  struct Case {
    std::string name;
    bool delivered;
    int64_t xmlBuffer, debug;
    std::vector<std::string> left;  // suffixes left in the directory
    std::string log;
  };
  const std::vector<Case> cases = {
      {"delivered", true, 1, 0, {}, ""},
      {"delivered debug", true, 1, 1, {".datasent"}, ""},
      {"kept", false, 1, 0, {".data"}, "primary send failed, file kept in buffer for retry"},
      {"kept xml_buffer 2", false, 2, 0, {".data"}, "file kept in buffer for retry"},
      {"discarded", false, 0, 0, {}, "primary send failed and buffer policy rejected; discarding file"},
      {"discarded debug", false, 0, 1, {".datasent"}, "discarding file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.cfg.XMLBuffer = c.xmlBuffer;
    fx.cfg.Debug = c.debug;
    const std::string file = fx.dataFile(fx.cfg.Temporal, 42);
    finishPrimaryDataFile(fx.f.env, file, c.delivered, 3, fx.cfg);
    std::vector<std::string> want;
    for (const std::string& s : c.left) want.push_back(fx.prefix() + ".42" + s);
    EXPECT_EQ(fx.entries(fx.cfg.Temporal), want);
    if (!c.log.empty()) {
      EXPECT_TRUE(fx.f.sink->Contains(c.log)) << fx.f.sink->Text();
    }
  }
}

TEST(ResendTest, OldestFirstTiesByNameStopsAtFirstFailure) {
  Fixture fx;
  fx.dataFile(fx.cfg.Temporal, 200);
  fx.dataFile(fx.cfg.Temporal, 100);
  // The same timestamp written "0100": the byte-wise smaller name, so it goes first.
  const std::string c = fx.cfg.Temporal + "/" + fx.prefix() + ".0100.data";
  std::ofstream(c) << "x";
  // Not resent and not removed: foreign prefix, non-numeric middle, wrong suffix.
  std::ofstream(fx.cfg.Temporal + "/" + Md5Hex("other") + ".50.data") << "x";
  std::ofstream(fx.cfg.Temporal + "/" + fx.prefix() + ".abc.data") << "x";
  std::ofstream(fx.cfg.Temporal + "/" + fx.prefix() + ".10.datasent") << "x";

  fx.down = {"primary"};
  resendBufferedDataFiles(fx.f.env, 7, fx.cfg);
  ASSERT_EQ(fx.f.runner.calls.size(), 1u);
  EXPECT_EQ(fx.f.runner.calls[0].args.back(), c);
  EXPECT_TRUE(fx.f.sink->Contains("warning: cycle 7 resend stopped on first failure after 0 sent; file=" + c));
  EXPECT_FALSE(fx.f.sink->Contains("resend summary"));
  EXPECT_EQ(fx.entries(fx.cfg.Temporal).size(), 6u);

  fx.down.clear();
  resendBufferedDataFiles(fx.f.env, 8, fx.cfg);
  EXPECT_THAT(fx.sent, ElementsAre("primary " + fx.prefix() + ".0100.data",
                                   "primary " + fx.prefix() + ".100.data",
                                   "primary " + fx.prefix() + ".200.data"));
  EXPECT_TRUE(fx.f.sink->Contains("cycle 8 resend summary: sent 3 buffered data file(s)"));
  EXPECT_EQ(fx.entries(fx.cfg.Temporal).size(), 3u);
}

// Entries of the primary buffer that are named like this agent's data files but are
// no regular files (a link to a file only root may read, a FIFO) are neither shipped
// nor removed, whatever the transfer method; a local copy never reads through a link.
TEST(ResendTest, LinksAndFifosAreNeitherSentNorRemoved) {
  for (const std::string mode : {"corvelle", "local"}) {
    SCOPED_TRACE(mode);
    Fixture fx;
    fx.cfg.TransferMode = mode;
    fx.cfg.ServerPath = fx.dir.Path("inbox");
    fx.cfg = config::normalizeConfigCompat(fx.cfg);
    TempDir outside;
    const std::string secret = outside.WriteFile("secret", "root only");
    const std::string link = fx.cfg.Temporal + "/" + fx.name(10);
    ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
    kestrin::testing::FifoTrap trap(fx.cfg.Temporal + "/" + fx.name(20),
                                    kestrin::testing::FifoTrap::Victim::kReader, "from the fifo");
    fx.dataFile(fx.cfg.Temporal, 30, "real");

    resendBufferedDataFiles(fx.f.env, 1, fx.cfg);
    EXPECT_FALSE(trap.sprung()) << "the pass waited on the FIFO";
    EXPECT_EQ(fx.entries(fx.cfg.Temporal), (std::vector<std::string>{fx.name(10), fx.name(20)}));
    if (mode == "local") {
      EXPECT_EQ(fx.entries(fx.cfg.ServerPath), std::vector<std::string>{fx.name(30)});
      EXPECT_EQ(ReadFileOrEmpty(fx.cfg.ServerPath + "/" + fx.name(30)), "real");
      EXPECT_FALSE(copyToServerPath(link, fx.cfg.ServerPath).ok());
      EXPECT_FALSE(std::filesystem::exists(fx.cfg.ServerPath + "/" + fx.name(10)));
    } else {
      EXPECT_THAT(fx.sent, ElementsAre("primary " + fx.name(30)));
    }
  }
}

TEST(DeliverDataFileTest, FailingPrimaryKeepsNewFileAndResendsItLast) {
  Fixture fx;
  fx.dataFile(fx.cfg.Temporal, 10);
  const std::string fresh = fx.dataFile(fx.cfg.Temporal, 20);
  fx.down = {"primary"};
  deliverDataFile(fx.f.env, 2, fx.cfg, fresh);
  // The new file, then the resend pass, which stops at the oldest.
  ASSERT_EQ(fx.f.runner.calls.size(), 2u);
  EXPECT_EQ(fx.f.runner.calls[1].args.back(), fx.cfg.Temporal + "/" + fx.name(10));
  EXPECT_EQ(fx.entries(fx.cfg.Temporal), (std::vector<std::string>{fx.name(10), fx.name(20)}));

  fx.down.clear();
  const std::string next = fx.dataFile(fx.cfg.Temporal, 30);
  deliverDataFile(fx.f.env, 3, fx.cfg, next);
  EXPECT_THAT(fx.sent, ElementsAre("primary " + fx.name(30), "primary " + fx.name(10),
                                   "primary " + fx.name(20)));
  EXPECT_TRUE(fx.entries(fx.cfg.Temporal).empty());
}

// On macOS /tmp and /var are links into /private: a temporal directory and a
// server_path reached through a link are used as they resolve, for the data file, the
// primary and secondary buffers and their resends, and the local copy; a link below
// them is still refused (SecondaryDirectoryLinkIsRefused).
TEST(DeliverDataFileTest, TemporalAndServerPathReachedThroughLinks) {
  Fixture fx("always");
  TempDir real;
  std::filesystem::create_directories(real.Path("spool"));
  std::filesystem::create_directories(real.Path("inbox"));
  std::filesystem::remove_all(fx.cfg.Temporal);
  ASSERT_EQ(::symlink(real.Path("spool").c_str(), fx.cfg.Temporal.c_str()), 0);
  fx.cfg = config::normalizeConfigCompat(fx.cfg);

  fx.down = {"primary", "secondary"};
  deliverDataFile(fx.f.env, 1, fx.cfg, fx.dataFile(fx.cfg.Temporal, 10));
  EXPECT_EQ(fx.entries(real.Path("spool")), std::vector<std::string>{fx.name(10)}) << fx.f.sink->Text();
  EXPECT_EQ(fx.entries(real.Path("spool/kestrinvqs.secondary")), std::vector<std::string>{fx.name(10)});

  fx.down.clear();
  deliverDataFile(fx.f.env, 2, fx.cfg, fx.dataFile(fx.cfg.Temporal, 20));
  // The new file, the primary buffer (sent to both), then the secondary buffer.
  EXPECT_THAT(fx.sent, ElementsAre("primary " + fx.name(20), "secondary " + fx.name(20), "primary " + fx.name(10),
                                   "secondary " + fx.name(10), "secondary " + fx.name(10)));
  EXPECT_TRUE(fx.entries(real.Path("spool")).empty());
  EXPECT_TRUE(fx.entries(real.Path("spool/kestrinvqs.secondary")).empty());

  // The local method, into a server_path that is a link.
  fx.cfg.TransferMode = "local";
  fx.cfg.SecondaryMode = "never";
  fx.cfg.ServerPath = fx.dir.Path("inbox");
  ASSERT_EQ(::symlink(real.Path("inbox").c_str(), fx.cfg.ServerPath.c_str()), 0);
  fx.cfg = config::normalizeConfigCompat(fx.cfg);
  deliverDataFile(fx.f.env, 3, fx.cfg, fx.dataFile(fx.cfg.Temporal, 30, "local"));
  EXPECT_EQ(ReadFileOrEmpty(real.Path("inbox/" + fx.name(30))), "local") << fx.f.sink->Text();
  EXPECT_TRUE(fx.f.sink->Contains("cycle 3 primary transfer ok (local): " + fx.cfg.ServerPath + "/" + fx.name(30)));
  EXPECT_TRUE(fx.entries(real.Path("spool")).empty());
}

TEST(DeliverDataFileTest, XmlBufferTwoKeepsButNeverResends) {
  Fixture fx;
  fx.cfg.XMLBuffer = 2;
  fx.dataFile(fx.cfg.Temporal, 10);
  deliverDataFile(fx.f.env, 1, fx.cfg, fx.dataFile(fx.cfg.Temporal, 20));
  EXPECT_THAT(fx.sent, ElementsAre("primary " + fx.name(20)));
  EXPECT_EQ(fx.entries(fx.cfg.Temporal), std::vector<std::string>{fx.name(10)});
}

TEST(DeliverDataFileTest, AlwaysBuffersForUnreachableSecondaryUntilItAnswers) {
  Fixture fx("always");
  const std::string secondaryDir = fx.cfg.Temporal + "/kestrinvqs.secondary";
  ASSERT_EQ(fx.cfg.SecondaryTemp, secondaryDir);
  fx.down = {"secondary"};
  deliverDataFile(fx.f.env, 1, fx.cfg, fx.dataFile(fx.cfg.Temporal, 10));
  EXPECT_TRUE(fx.entries(fx.cfg.Temporal).empty());  // primary delivered and removed
  EXPECT_EQ(fx.entries(secondaryDir), std::vector<std::string>{fx.name(10)});
  EXPECT_TRUE(fx.f.sink->Contains("cycle 1 secondary always-mode baseline buffered copy created: " +
                                  secondaryDir + "/" + fx.name(10)));
  // Tried at once by the secondary resend of the same cycle.
  EXPECT_TRUE(fx.f.sink->Contains("warning: cycle 1 secondary resend stopped on first failure after 0 sent"));

  fx.down.clear();
  deliverDataFile(fx.f.env, 2, fx.cfg, fx.dataFile(fx.cfg.Temporal, 20));
  EXPECT_THAT(fx.sent, ElementsAre("primary " + fx.name(10), "primary " + fx.name(20),
                                   "secondary " + fx.name(20), "secondary " + fx.name(10)));
  EXPECT_TRUE(fx.entries(secondaryDir).empty());
  EXPECT_TRUE(fx.f.sink->Contains("cycle 2 secondary resend summary: sent 1 buffered data file(s)"));
}

TEST(DeliverDataFileTest, OnErrorGoesToSecondaryAndBuffersNothing) {
  Fixture fx("on_error");
  fx.down = {"primary"};
  deliverDataFile(fx.f.env, 1, fx.cfg, fx.dataFile(fx.cfg.Temporal, 10));
  EXPECT_THAT(fx.sent, ElementsAre("secondary " + fx.name(10)));
  EXPECT_TRUE(fx.entries(fx.cfg.Temporal).empty());
}

TEST(SecondaryBufferTest, MaxFilesCountsTheIncomingCopy) {
  Fixture fx("always");
  fx.cfg.TemporalMaxF = 2;
  fx.down = {"secondary"};
  for (int64_t ts = 1; ts <= 4; ++ts) {
    deliverDataFile(fx.f.env, ts, fx.cfg, fx.dataFile(fx.cfg.Temporal, ts));
  }
  EXPECT_EQ(fx.entries(fx.cfg.SecondaryTemp), (std::vector<std::string>{fx.name(1), fx.name(2)}));
  EXPECT_TRUE(fx.f.sink->Contains(
      "warning: cycle 3 secondary send failed and buffer policy rejected; not buffering: "));
}

TEST(SecondaryBufferTest, SymbolicLinksAreNeitherWrittenNorResent) {
  Fixture fx("always");
  TempDir outside;
  const std::string victim = outside.WriteFile("victim", "keep");
  std::filesystem::create_directories(fx.cfg.SecondaryTemp);
  // A planted link under a buffer name must not be written through...
  ASSERT_EQ(::symlink(victim.c_str(), (fx.cfg.SecondaryTemp + "/" + fx.name(10)).c_str()), 0);
  Status copied =
      bufferSecondaryCopy(fx.f.env, fx.dataFile(fx.cfg.Temporal, 10, "payload"), 1,
                          secondaryEndpointFromConfig(fx.cfg).endpoint);
  EXPECT_FALSE(copied.ok());
  EXPECT_EQ(ReadFileOrEmpty(victim), "keep");
  // ...nor sent to the secondary server.
  resendBufferedSecondaryDataFiles(fx.f.env, 1, fx.cfg);
  EXPECT_TRUE(fx.f.runner.calls.empty());
  EXPECT_TRUE(std::filesystem::is_symlink(fx.cfg.SecondaryTemp + "/" + fx.name(10)));
}

TEST(SecondaryBufferTest, SecondaryDirectoryLinkIsRefused) {
  Fixture fx("always");
  TempDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), fx.cfg.SecondaryTemp.c_str()), 0);
  deliverDataFile(fx.f.env, 1, fx.cfg, fx.dataFile(fx.cfg.Temporal, 10));
  EXPECT_TRUE(fx.entries(outside.path()).empty());
}

TEST(SecondaryBufferTest, EmptyTemporalIsAnError) {
  FakeEnv f;
  transferEndpoint e;
  Status st = bufferSecondaryCopy(f.env, "/x/a.1.data", 1, e);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "secondary temporal is empty");
}

}  // namespace
}  // namespace kestrin::agent
