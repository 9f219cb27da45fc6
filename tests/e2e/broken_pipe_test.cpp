// Every program of the package ignores SIGPIPE for the whole process: one that writes
// to a reader that has gone gets a write error instead of being killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/test_util.h"

extern char** environ;

namespace kestrin {
namespace {

// Runs `program` with its standard output on a pipe whose read end is already closed,
// SIGPIPE at its default disposition, and returns its wait status (-1: not started).
// A program that is still running after 20 seconds is killed.
int RunIntoClosedPipe(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) return -1;
  int status = 0;
  for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    if (waited == 2000) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

TEST(BrokenPipe, ProgramsOutliveAReaderThatHasGone) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"kestrin_agent", {"--version"}},
      {"corvelle_client", {"-h"}},
      {"corvelle_server", {"-h"}},
      {"hwscout", {"-version"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string program = kestrin::testing::BuiltProgram(c.program);
    ASSERT_FALSE(program.empty()) << c.program << " not built";
    const int status = RunIntoClosedPipe(program, c.args);
    ASSERT_NE(status, -1) << "could not start " << program;
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status));
  }
}

}  // namespace
}  // namespace kestrin
