#include "agent/datafile/data_claim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/files.h"
#include "common/testing/fifo_trap.h"
#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using testing::TempDir;

TEST(DataFileClaimConcurrency, ASecondRunOfTheSameNameWaitsOthersDoNot) {
  TempDir dir;
  config::Config cfg;
  cfg.AgentName = "db01";
  cfg.Temporal = dir.Path("temporal");
  EXPECT_EQ(dataFileClaimPath(cfg), cfg.Temporal + "/." + Md5Hex("db01") + ".lock");

  auto first = claimDataFiles(cfg, [] { ADD_FAILURE() << "nobody holds it yet"; });
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->held());
  config::Config other = cfg;
  other.AgentName = "db02";
  EXPECT_TRUE(claimDataFiles(other, [] { ADD_FAILURE() << "another name never waits"; }).ok());

  std::atomic<bool> waited{false};
  std::atomic<bool> claimed{false};
  std::thread second([&] {
    auto got = claimDataFiles(cfg, [&] { waited = true; });
    EXPECT_TRUE(got.ok() && got->held());
    claimed = true;
  });
  while (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(claimed) << "the second run waits while the first holds the claim";
  first->Release();
  second.join();
  EXPECT_TRUE(claimed);

  // The name's data files never share a second: a second run within one second, or
  // after the clock was set back, takes the second after the last one used.
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const system_clock::time_point t = system_clock::from_time_t(1797577509) + std::chrono::milliseconds(250);
  {
    auto claim = claimDataFiles(cfg, nullptr);
    ASSERT_TRUE(claim.ok());
    EXPECT_EQ(claim->dataFileTime(t), t);
    EXPECT_EQ(claim->dataFileTime(t), system_clock::from_time_t(1797577510));
    EXPECT_EQ(claim->dataFileTime(t - seconds(3600)), system_clock::from_time_t(1797577511));
  }
  auto later = claimDataFiles(cfg, nullptr);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->dataFileTime(t), system_clock::from_time_t(1797577512)) << "kept across runs";
  EXPECT_EQ(later->dataFileTime(t + seconds(300)), t + seconds(300));
  EXPECT_EQ(claimDataFiles(other, nullptr)->dataFileTime(t), t) << "each name keeps its own";

  // A temporal directory that cannot be made is an error, not a wait.
  cfg.Temporal = dir.WriteFile("plain", "x") + "/sub";
  EXPECT_FALSE(claimDataFiles(cfg, nullptr).ok());
}

TEST(DataFileClaim, ALinkOrFifoAtTheLockIsRefused) {
  TempDir dir;
  config::Config cfg;
  cfg.AgentName = "db01";
  cfg.Temporal = dir.Path("temporal");
  const std::string lock = dataFileClaimPath(cfg);
  ASSERT_TRUE(MakeDirs(cfg.Temporal).ok());
  {
    kestrin::testing::FifoTrap trap(lock, kestrin::testing::FifoTrap::Victim::kReader, "1");
    auto claim = claimDataFiles(cfg, [] { ADD_FAILURE() << "nothing to wait for"; });
    ASSERT_FALSE(claim.ok());
    EXPECT_EQ(claim.error().message(), "open " + lock + ": not a regular file");
    EXPECT_FALSE(trap.sprung());
  }
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("victim").c_str(), lock.c_str()), 0);
  auto claim = claimDataFiles(cfg, nullptr);
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error().message(), "open " + lock + ": is a symbolic link");
  EXPECT_FALSE(PathExists(dir.Path("victim")));
}

}  // namespace
}  // namespace kestrin::agent
