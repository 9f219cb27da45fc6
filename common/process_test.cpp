#include "common/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/format.h"
#include "common/testing/test_util.h"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using Capture = ProcessSpec::Capture;
using Outcome = ProcessResult::Outcome;

ProcessResult MustRun(const ProcessSpec& spec) {
  auto r = RunProcess(spec);
  if (!r.ok()) {
    ADD_FAILURE() << "start failed: " << r.error().message();
    return {};
  }
  return *r;
}

ProcessSpec Shell(const std::string& command, Capture capture = Capture::kStdout) {
  ProcessSpec spec = ShellCommand(command);
  spec.capture = capture;
  spec.timeout = 20s;  // a safety net; no test here should come near it
  return spec;
}

// True once `pid` no longer runs (gone, or a zombie waiting for whoever adopted it;
// a container's first process may never reap it).
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool EventuallyGone(pid_t pid) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

pid_t ReadPid(const std::string& path) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    std::string text = testing::ReadFileOrEmpty(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(RunProcessTest, OutcomesAndDescriptions) {
  struct Case {
    std::string command;
    Outcome outcome;
    int code_or_signal;
    std::string describe;
  };
  const Case cases[] = {
      {"exit 0", Outcome::kExited, 0, "exit status 0"},
      {"exit 3", Outcome::kExited, 3, "exit status 3"},
      {"kill -TERM $$", Outcome::kSignaled, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", Outcome::kSignaled, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    ProcessResult r = MustRun(Shell(c.command));
    EXPECT_EQ(r.outcome, c.outcome) << c.command;
    EXPECT_EQ(c.outcome == Outcome::kExited ? r.exit_code : r.term_signal, c.code_or_signal) << c.command;
    EXPECT_EQ(r.Describe(), c.describe);
    EXPECT_EQ(r.Success(), c.describe == "exit status 0");
  }
}

TEST(RunProcessTest, CaptureModes) {
  const std::string cmd = "echo out1; echo err1 >&2; echo out2; echo err2 >&2";
  struct Case {
    Capture capture;
    std::string output, error_output;
  };
  const Case cases[] = {
      {Capture::kStdout, "out1\nout2\n", ""},
      {Capture::kCombined, "out1\nerr1\nout2\nerr2\n", ""},
      {Capture::kSeparate, "out1\nout2\n", "err1\nerr2\n"},
      {Capture::kNone, "", ""},
  };
  for (const auto& c : cases) {
    ProcessResult r = MustRun(Shell(cmd, c.capture));
    EXPECT_TRUE(r.Success());
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error_output, c.error_output);
  }
}

TEST(RunProcessTest, LargeInputAndOutputDoNotDeadlock) {
  std::string input;
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  ProcessSpec spec = Shell("cat; cat /dev/null >&2");
  spec.stdin_data = input;
  ProcessResult r = MustRun(spec);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.output, input);

  // A child that never reads its input must not take the parent down with SIGPIPE.
  ProcessSpec ignoring = Shell("exec 0<&-; echo done");
  ignoring.stdin_data = input;
  r = MustRun(ignoring);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.output, "done\n");
}

TEST(RunProcessTest, OutputBeyondLimitIsDrainedAndDropped) {
  ProcessSpec spec = Shell("head -c 5000000 /dev/zero; echo tail >&2", Capture::kSeparate);
  spec.max_output_bytes = 1000;
  ProcessResult r = MustRun(spec);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.output, std::string(1000, '\0'));
  EXPECT_EQ(r.error_output, "tail\n");
  EXPECT_TRUE(r.output_truncated);

  // Keeping the end: what a failing program says last survives any amount before it.
  spec = Shell("head -c 5000000 /dev/zero; echo last words >&2", Capture::kCombined);
  spec.max_output_bytes = 16;
  spec.keep_last_output = true;
  r = MustRun(spec);
  EXPECT_EQ(r.output, std::string(5, '\0') + "last words\n");
  EXPECT_TRUE(r.output_truncated);
  spec = Shell("echo short", Capture::kCombined);
  spec.max_output_bytes = 16;
  spec.keep_last_output = true;
  r = MustRun(spec);
  EXPECT_EQ(r.output, "short\n");
  EXPECT_FALSE(r.output_truncated);
}

TEST(RunProcessTest, DeadlineKillsTheWholeGroup) {
  testing::TempDir tmp;
  std::string pidfile = tmp.Path("grandchild.pid");
  ProcessSpec spec = Shell("sleep 30 & echo $! > '" + pidfile + "'; sleep 30");
  spec.timeout = 300ms;
  ProcessResult r = MustRun(spec);
  EXPECT_EQ(r.outcome, Outcome::kTimedOut);
  EXPECT_EQ(r.Describe(), "timed out after 300ms");
  pid_t grandchild = ReadPid(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(EventuallyGone(grandchild));
}

TEST(RunProcessTest, DescendantHoldingThePipeIsCutOffAtTheDeadline) {
  testing::TempDir tmp;
  std::string pidfile = tmp.Path("bg.pid");
  // The shell itself finishes at once; its background child keeps the output open.
  ProcessSpec spec = Shell("sleep 30 & echo $! > '" + pidfile + "'; echo hi");
  spec.timeout = 500ms;
  ProcessResult r = MustRun(spec);
  EXPECT_EQ(r.outcome, Outcome::kExited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "hi\n");
  pid_t bg = ReadPid(pidfile);
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(EventuallyGone(bg));
}

TEST(RunProcessTest, DeadlineStopsANeverEndingWriter) {
  ProcessSpec spec = Shell("exec cat /dev/zero");
  spec.timeout = 300ms;
  spec.max_output_bytes = 100;
  ProcessResult r = MustRun(spec);
  EXPECT_EQ(r.outcome, Outcome::kTimedOut);
  EXPECT_EQ(r.output.size(), 100u);
  EXPECT_TRUE(r.output_truncated);
}

TEST(RunProcessTest, DeadlineAppliesAfterOutputIsClosed) {
  ProcessSpec spec = Shell("exec >&- 2>&-; sleep 30");
  spec.timeout = 300ms;
  ProcessResult r = MustRun(spec);
  EXPECT_EQ(r.outcome, Outcome::kTimedOut);
}

TEST(RunProcessTest, StartFailures) {
  testing::TempDir tmp;
  std::string plain = tmp.WriteFile("not-executable", "echo hi\n", 0644);
  struct Case {
    ProcessSpec spec;
    std::string message;
    ErrorKind kind;
  };
  ProcessSpec missing;
  missing.program = "kestrin-no-such-tool";
  ProcessSpec missing_path;
  missing_path.program = tmp.Path("absent");
  ProcessSpec not_exec;
  not_exec.program = plain;
  ProcessSpec bad_dir = Shell("true");
  bad_dir.dir = tmp.Path("no-dir");
  const Case cases[] = {
      {missing, "exec: \"kestrin-no-such-tool\": executable file not found in $PATH", ErrorKind::kNotFound},
      {missing_path, "exec: \"" + tmp.Path("absent") + "\": no such file or directory", ErrorKind::kNotFound},
      {not_exec, "exec: \"" + plain + "\": permission denied", ErrorKind::kPermissionDenied},
      {bad_dir, "chdir \"" + tmp.Path("no-dir") + "\": no such file or directory", ErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(c.spec);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
  }
}

TEST(RunProcessTest, EnvironmentDirectoryAndLookupOnChildPath) {
  testing::TempDir tmp;
  testing::TempDir tools;
  tools.WriteFile("kestrin-greet", "#!/bin/sh\necho \"greet $FOO from $(pwd)\"\n", 0755);
  ProcessSpec spec;
  spec.program = "kestrin-greet";
  spec.env = std::vector<std::string>{"FOO=bar baz", "PATH=" + tools.path() + ":/usr/bin:/bin"};
  spec.dir = tmp.path();
  spec.timeout = 20s;
  ProcessResult r = MustRun(spec);
  EXPECT_TRUE(r.Success());
  char real[4096];
  ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
  EXPECT_EQ(r.output, "greet bar baz from " + std::string(real) + "\n");

  ProcessSpec args;
  args.program = "/bin/sh";
  args.args = {"-c", "printf '%s|' \"$@\"", "sh", "a b", "", "$HOME", "'q'"};
  args.timeout = 20s;
  EXPECT_EQ(MustRun(args).output, "a b||$HOME|'q'|");
}

// What a child sees of its start: its process group, the descriptors it got, its
// signal mask and ignored signals, and its working directory. Linux tells through
// /proc; macOS, which has none, through ps and lsof (whose list goes to a file, so that
// the shell holds no pipe while it is taken).
// (The shell's descriptors are listed before it opens any of its own; the C library
// keeps two real-time signals of its own ignored in children, which are left out.)
const char kChildReport[] =
    "if [ -d /proc/$$ ]; then\n"
    "  pgid=$(cut -d' ' -f5 /proc/$$/stat)\n"
    "  [ \"$pgid\" = $$ ] && echo own-group || echo parent-group\n"
    "  ls /proc/$$/fd\n"
    "  blk=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)\n"
    "  ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
    "else\n"
    "  pgid=$(ps -o pgid= -p $$ | tr -d ' ')\n"
    "  [ \"$pgid\" = $$ ] && echo own-group || echo parent-group\n"
    "  lsof -a -p $$ -d 0-999 -F f > fds.list\n"
    "  sed -n 's/^f\\([0-9][0-9]*\\)$/\\1/p' fds.list; rm -f fds.list\n"
    "  blk=$(ps -o sigmask= -p $$ | tr -d ' ')\n"
    "  ign=$(ps -o sigignore= -p $$ | tr -d ' ')\n"
    "fi\n"
    "echo \"blocked $(( 0x$blk & 0xffffffff ))\"; echo \"ignored $(( 0x$ign & 0x7fffffff ))\"\n"
    "pwd\n";

// The user "nobody" as credentials, when this process may hand them out (root).
std::optional<ProcessCredentials> Nobody() {
  if (::geteuid() != 0) return std::nullopt;
  struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  return ProcessCredentials{pw->pw_uid, pw->pw_gid, {pw->pw_gid}};
}

// The agent ignores SIGPIPE, blocks its termination signals and holds descriptors
// without close-on-exec; none of that may reach a child, whether posix_spawn starts
// it or it is forked to run as another user.
TEST(RunProcessTest, ChildStartsWithACleanSlate) {
  testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0777);  // the other user works there too
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  std::vector<std::optional<ProcessCredentials>> users = {std::nullopt};
  if (auto nobody = Nobody()) users.push_back(nobody);
  for (const auto& user : users) {
    for (bool group : {true, false}) {
      ProcessSpec spec = Shell(kChildReport);
      spec.new_process_group = group;
      spec.dir = tmp.path();
      spec.credentials = user;
      ProcessResult r = MustRun(spec);
      char real[4096];
      ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
      EXPECT_EQ(r.output, std::string(group ? "own-group" : "parent-group") + "\n0\n1\n2\nblocked 0\nignored 0\n" +
                              real + "\n")
          << "new_process_group=" << group << (user ? " as nobody" : "");
    }
  }
  if (users.size() == 1) std::cout << "[   NOTE   ] the run as another user needs root\n";

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
}

// A child with credentials runs with the user's real and effective ids and groups,
// also when the parent switched only its effective id (as the agent does), so a
// shell has no root id to fall back to. A parent that cannot give the ids away gets
// an error and no child.
TEST(RunProcessDeathTest, CredentialsReachTheChild) {
  const auto nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  const std::string want = Sprintf("%d %d %d %d %d\n", static_cast<int64_t>(nobody->uid),
                                   static_cast<int64_t>(nobody->uid), static_cast<int64_t>(nobody->gid),
                                   static_cast<int64_t>(nobody->gid), static_cast<int64_t>(nobody->gid));
  ProcessSpec ids = Shell("echo $(id -ru) $(id -u) $(id -rg) $(id -g) $(id -G)");
  ids.credentials = nobody;
  EXPECT_EQ(MustRun(ids).output, want);

  // A parent with supplementary groups of its own, like root's.
  const gid_t parent_groups[] = {0, 4};
  EXPECT_EXIT(
      {
        if (::setgroups(2, parent_groups) != 0 || ::seteuid(nobody->uid) != 0) std::_Exit(2);
        auto r = RunProcess(ids);
        const bool ok = r.ok() && r->output == want;
        std::fprintf(stderr, "%s\n", ok ? "ids ok" : (r.ok() ? r->output.c_str() : r.error().message().c_str()));
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "ids ok");

  ProcessSpec other = ids;
  other.credentials = ProcessCredentials{1, 1, {1}};
  EXPECT_EXIT(
      {
        if (::setgid(nobody->gid) != 0 || ::setuid(nobody->uid) != 0) std::_Exit(2);
        auto r = RunProcess(other);
        std::fprintf(stderr, "%s\n", r.ok() ? "started" : r.error().message().c_str());
        std::_Exit(!r.ok() && r.error().Is(ErrorKind::kPermissionDenied) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "exec: \"/bin/sh\": set user 1: operation not permitted");
}

// A parent whose standard streams are closed still gives the child proper ones
// (the descriptors it opens for the child then land on 0, 1 and 2 themselves).
TEST(RunProcessDeathTest, ParentWithClosedStandardStreams) {
  EXPECT_EXIT(
      {
        ::close(0);
        ::close(1);
        ProcessSpec spec = ShellCommand("cat; echo \" err\" >&2");
        spec.capture = Capture::kCombined;
        spec.stdin_data = "in";
        spec.timeout = 20s;
        auto r = RunProcess(spec);
        const bool ok = r.ok() && r->Success() && r->output == "in err\n";
        std::fprintf(stderr, "%s\n", ok ? "child ok" : (r.ok() ? r->output.c_str() : r.error().message().c_str()));
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "child ok");
}

TEST(RunProcessTest, ConcurrentCallsKeepTheirOwnStreams) {
  constexpr int kThreads = 8;
  std::vector<std::string> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &outputs] {
      for (int i = 0; i < 5; ++i) {
        ProcessSpec spec = ShellCommand("cat; echo " + std::to_string(t));
        spec.stdin_data = std::string(10000, static_cast<char>('a' + t));
        spec.timeout = 20s;
        auto r = RunProcess(spec);
        if (r.ok()) outputs[t] += r->output;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    std::string one = std::string(10000, static_cast<char>('a' + t)) + std::to_string(t) + "\n";
    std::string want;
    for (int i = 0; i < 5; ++i) want += one;
    EXPECT_EQ(outputs[t], want) << t;
  }
}

TEST(StartDetachedTest, ChildIsReapedInTheBackground) {
  testing::TempDir tmp;
  ProcessSpec spec = ShellCommand("echo started > '" + tmp.Path("mark") + "'");
  spec.capture = Capture::kNone;
  auto pid = StartDetached(spec);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  // Reaped means gone entirely: not even a zombie is left behind.
  bool reaped = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (::kill(*pid, 0) != 0 && errno == ESRCH) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reaped);
  EXPECT_EQ(testing::ReadFileOrEmpty(tmp.Path("mark")), "started\n");

  ProcessSpec captured = ShellCommand("true");
  captured.capture = Capture::kStdout;
  auto refused = StartDetached(captured);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidArgument);

  ProcessSpec missing;
  missing.program = "kestrin-no-such-tool";
  missing.capture = Capture::kNone;
  EXPECT_TRUE(StartDetached(missing).error().Is(ErrorKind::kNotFound));
}

TEST(LookPathTest, SearchesLikeExecvp) {
  testing::TempDir a, b;
  std::string exe = b.WriteFile("tool", "#!/bin/sh\n", 0755);
  a.WriteFile("tool", "not executable", 0644);  // skipped: no execute bit
  ::mkdir(a.Path("tooldir").c_str(), 0755);
  auto found = LookPath("tool", a.path() + "::" + b.path());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, exe);
  EXPECT_FALSE(LookPath("tooldir", a.path()).ok());
  auto none = LookPath("tool", a.path());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "exec: \"tool\": executable file not found in $PATH");
  EXPECT_EQ(LookPath(exe, "").value_or(""), exe);
  EXPECT_TRUE(LookPath("sh", "").error().Is(ErrorKind::kNotFound));  // empty PATH: no entries
}

TEST(EnvironmentTest, WithEnvReplacesOrAppends) {
  std::vector<std::string> env{"A=1", "PATH=/bin", "AB=2", "PATH=/dup"};
  EXPECT_EQ(WithEnv(env, "PATH", "/x"), (std::vector<std::string>{"A=1", "PATH=/x", "AB=2"}));
  EXPECT_EQ(WithEnv(env, "A", ""), (std::vector<std::string>{"A=", "PATH=/bin", "AB=2", "PATH=/dup"}));
  EXPECT_EQ(WithEnv({}, "NEW", "v"), (std::vector<std::string>{"NEW=v"}));
  ::setenv("KESTRIN_ENV_PROBE", "seen", 1);
  auto current = CurrentEnvironment();
  EXPECT_NE(std::find(current.begin(), current.end(), "KESTRIN_ENV_PROBE=seen"), current.end());
  EXPECT_EQ(WithoutEnv(env, "PATH"), (std::vector<std::string>{"A=1", "AB=2"}));
  EXPECT_EQ(SystemToolEnvironment({"LANG=de_DE.UTF-8", "LC_ALL=fr_FR", "SYSTEM_VERSION_COMPAT=1", "PATH=/bin"}),
            (std::vector<std::string>{"LANG=de_DE.UTF-8", "LC_ALL=C", "PATH=/bin"}));
}

TEST(EnvironmentTest, SetLookupAndUnset) {
  ASSERT_TRUE(SetEnv("KESTRIN_ENV_SET", "a=b").ok());
  EXPECT_EQ(LookupEnv("KESTRIN_ENV_SET"), std::optional<std::string>("a=b"));
  EXPECT_EQ(LookupEnv("KESTRIN_ENV"), std::nullopt);  // a prefix of a name is no name
  ASSERT_TRUE(SetEnv("KESTRIN_ENV_SET", "").ok());
  EXPECT_EQ(LookupEnv("KESTRIN_ENV_SET"), std::optional<std::string>(""));
  ASSERT_TRUE(UnsetEnv("KESTRIN_ENV_SET").ok());
  EXPECT_EQ(LookupEnv("KESTRIN_ENV_SET"), std::nullopt);
  EXPECT_FALSE(SetEnv("BAD=NAME", "v").ok());
  EXPECT_FALSE(SetEnv("", "v").ok());
}

// setenv grows the entry array by reallocating it and unsetenv shifts the entries:
// a reader that walked it without the lock would read freed memory (which the
// sanitizer builds report) or torn entries. Readers here run while one thread adds
// and removes many variables.
TEST(EnvironmentConcurrency, SnapshotsAndLookupsWhileVariablesComeAndGo) {
  constexpr int kNames = 300;
  constexpr int kRounds = 15;
  const std::optional<std::string> path = LookupEnv("PATH");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (const std::string& entry : CurrentEnvironment()) {
          if (entry.find('=') == std::string::npos) torn.fetch_add(1);
          if (entry.rfind("KESTRIN_RACE_", 0) == 0 && entry.find("=value") == std::string::npos) torn.fetch_add(1);
        }
        if (LookupEnv("PATH") != path) torn.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kNames; ++i) EXPECT_TRUE(SetEnv("KESTRIN_RACE_" + std::to_string(i), "value").ok());
    for (int i = 0; i < kNames; ++i) EXPECT_TRUE(UnsetEnv("KESTRIN_RACE_" + std::to_string(i)).ok());
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  for (const std::string& entry : CurrentEnvironment()) EXPECT_NE(entry.rfind("KESTRIN_RACE_", 0), 0u) << entry;
}

}  // namespace
}  // namespace kestrin
