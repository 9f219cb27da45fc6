#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/flags.h"
#include "common/format.h"
#include "common/mutex.h"
#include "common/clocks.h"
#include "common/process_fds.h"
#include "common/strings.h"
#include "common/unique_fd.h"

extern char** environ;

namespace kestrin {

namespace {

// Deadlines count the time the machine is awake: a child that was running when it went
// to sleep keeps the rest of its time.
using Clock = AwakeClock;

// Whether the environment entry `entry` ("NAME=value") is one for `name`.
bool IsEntryOf(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.substr(0, name.size()) == name;
}

std::string EnvLookup(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (IsEntryOf(e, name)) return e.substr(name.size() + 1);
  }
  return "";
}

// Guards the process environment (`environ` and the strings it points to), which
// setenv and unsetenv change in place and may reallocate.
Mutex environment_mu;

// Every read of `environ` goes through here, so the analysis sees each under the lock.
char** Environ() REQUIRES(environment_mu) { return environ; }

bool IsExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EACCES;
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

// Everything the child is made of, settled before anything starts.
struct Launch {
  std::string path;  // the resolved program
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
  bool new_group = true;
};

Result<Launch> PlanLaunch(const ProcessSpec& spec) {
  if (spec.program.empty()) {
    return ErrorfKind(ErrorKind::kInvalidArgument, "exec: no program given");
  }
  Launch launch;
  launch.env = spec.env ? *spec.env : CurrentEnvironment();
  if (spec.program.find('/') == std::string::npos) {
    // Looked up on the PATH the child will have, like execvp in the child would.
    auto found = LookPath(spec.program, EnvLookup(launch.env, "PATH"));
    if (!found.ok()) return found.error();
    launch.path = std::move(*found);
  } else {
    launch.path = spec.program;
  }
  launch.argv.reserve(spec.args.size() + 1);
  launch.argv.push_back(spec.program);
  launch.argv.insert(launch.argv.end(), spec.args.begin(), spec.args.end());
  launch.dir = spec.dir;
  launch.new_group = spec.new_process_group;
  return launch;
}

// A null-terminated array of pointers into `strings` (which must outlive it).
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The working directory is checked before the start, so that a bad one is reported
// as such and not as a failed exec.
Status CheckWorkingDirectory(const std::string& dir) {
  if (dir.empty()) return OkStatus();
  struct stat st {};
  int err = 0;
  if (::stat(dir.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
  } else if (::access(dir.c_str(), X_OK) != 0) {
    err = errno;
  }
  if (err != 0) return Errorf("chdir %q: %w", dir, ErrnoError(err));
  return OkStatus();
}

// A descriptor of the parent that the child must not inherit by accident is moved
// above the standard streams: putting it in place in the child is then always a real
// dup2, which clears the close-on-exec flag (a dup2 onto itself would keep it).
Result<UniqueFd> AboveStandardStreams(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return ErrnoError(errno);
  return UniqueFd(lifted);
}

// A pipe whose both ends are close-on-exec and above the standard streams.
Status MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError(errno);
#else
  if (::pipe(fds) != 0) return ErrnoError(errno);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  auto r = AboveStandardStreams(UniqueFd(fds[0]));
  auto w = AboveStandardStreams(UniqueFd(fds[1]));
  if (!r.ok()) return r.error();
  if (!w.ok()) return w.error();
  read_end = std::move(*r);
  write_end = std::move(*w);
  return OkStatus();
}

// The child's standard streams as the parent prepares them.
struct Streams {
  // What becomes the child's descriptors 0, 1 and 2; -1 keeps the parent's.
  int child[3] = {-1, -1, -1};
  // Owners of the descriptors in `child`; closed in the parent once the child runs.
  UniqueFd devnull, child_in, child_out, child_err;
  // The parent's ends of the pipes.
  UniqueFd stdin_w, stdout_r, stderr_r;
};

Result<Streams> OpenStreams(const ProcessSpec& spec, bool want_pipes) {
  using Capture = ProcessSpec::Capture;
  Streams s;
  const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (opened < 0) return Errorf("open /dev/null: %w", ErrnoError(errno));
  auto devnull = AboveStandardStreams(UniqueFd(opened));
  if (!devnull.ok()) return Errorf("open /dev/null: %w", devnull.error());
  s.devnull = std::move(*devnull);
  const int null_fd = s.devnull.get();

  if (spec.stdin_data && want_pipes) {
    if (Status st = MakePipe(s.child_in, s.stdin_w); !st.ok()) return Errorf("pipe: %w", st.error());
    s.child[0] = s.child_in.get();
  } else {
    s.child[0] = null_fd;
  }
  Capture capture = spec.capture;
  if (!want_pipes && capture != Capture::kInherit) capture = Capture::kNone;
  switch (capture) {
    case Capture::kNone:
      s.child[1] = s.child[2] = null_fd;
      break;
    case Capture::kInherit:
      break;
    case Capture::kStdout:
      if (Status st = MakePipe(s.stdout_r, s.child_out); !st.ok()) return Errorf("pipe: %w", st.error());
      s.child[1] = s.child_out.get();
      s.child[2] = null_fd;
      break;
    case Capture::kCombined:
      if (Status st = MakePipe(s.stdout_r, s.child_out); !st.ok()) return Errorf("pipe: %w", st.error());
      s.child[1] = s.child[2] = s.child_out.get();
      break;
    case Capture::kSeparate:
      if (Status st = MakePipe(s.stdout_r, s.child_out); !st.ok()) return Errorf("pipe: %w", st.error());
      if (Status st = MakePipe(s.stderr_r, s.child_err); !st.ok()) return Errorf("pipe: %w", st.error());
      s.child[1] = s.child_out.get();
      s.child[2] = s.child_err.get();
      break;
  }
  return s;
}

// Owner of one of posix_spawn's attribute or file-action objects.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&object_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool ok() const { return ok_; }
  T* get() { return &object_; }

 private:
  T object_;
  bool ok_ = false;
};
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using SpawnFileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;

// The child's set-up, given to posix_spawn: its own process group when asked for, an
// empty signal mask with every disposition back to the default (the agent ignores
// SIGPIPE and blocks its termination signals), its standard streams and no other
// descriptor of the parent, and its working directory.
Result<pid_t> Spawn(Launch& launch, const Streams& streams) {
  auto fail = [&](int err) { return Errorf("exec: %q: %w", launch.argv[0], ErrnoError(err)); };
  SpawnAttributes attr;
  SpawnFileActions actions;
  if (!attr.ok() || !actions.ok()) return fail(ENOMEM);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (launch.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(attr.get(), 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);

  bool keep_parents[3] = {false, false, false};
  for (int target = 0; target < 3; ++target) {
    if (streams.child[target] < 0) {
      keep_parents[target] = true;
    } else if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), streams.child[target], target); rc != 0) {
      return fail(rc);
    }
  }
  if (int rc = KeepOnlyStandardStreamsOnSpawn(actions.get(), &flags, keep_parents); rc != 0) {
    return fail(rc);
  }
  if (!launch.dir.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), launch.dir.c_str()); rc != 0) {
      return fail(rc);
    }
  }
  if (int rc = ::posix_spawnattr_setflags(attr.get(), flags); rc != 0) return fail(rc);

  std::vector<char*> argv = CStrings(launch.argv);
  std::vector<char*> envp = CStrings(launch.env);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, launch.path.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
      rc != 0) {
    return fail(rc);
  }
  return pid;
}

// Why a forked child could not start, reported through a close-on-exec pipe.
struct ChildFailure {
  int stage;
  int err;
};
constexpr int kStageCredentials = 1;
constexpr int kStageChdir = 2;
constexpr int kStageExec = 3;

// Everything the forked child needs, ready before the fork: the child neither
// allocates nor takes a lock.
struct ChildImage {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: the parent's
  bool new_group;
  const int* streams;  // the child's 0, 1 and 2 (-1: keep the parent's)
  const ProcessCredentials* user;
  int report_fd;
  int max_fd;
};

[[noreturn]] void ChildFail(int report_fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t unused = ::write(report_fd, &f, sizeof f);
  (void)unused;
  ::_exit(127);
}

// The forked child: the clean state Spawn gives its children, then the user's
// groups and ids (the real and saved ids too, so no shell can return to root), then
// the working directory and the program, both as the user. Async-signal-safe only.
[[noreturn]] void BecomeChild(const ChildImage& c) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (c.new_group) ::setpgid(0, 0);
  for (int target = 0; target < 3; ++target) {
    if (c.streams[target] >= 0 && ::dup2(c.streams[target], target) < 0) ChildFail(c.report_fd, kStageExec);
  }
  CloseDescriptorsFrom(3, c.report_fd, c.max_fd);
  // An agent that switched only its effective id is root again for the switch.
  if (::geteuid() != 0 && ::seteuid(0) != 0) ChildFail(c.report_fd, kStageCredentials);
  if (::setgroups(static_cast<int>(c.user->groups.size()), c.user->groups.data()) != 0 ||
      ::setgid(c.user->gid) != 0 || ::setuid(c.user->uid) != 0) {
    ChildFail(c.report_fd, kStageCredentials);
  }
  if (c.dir != nullptr && ::chdir(c.dir) != 0) ChildFail(c.report_fd, kStageChdir);
  ::execve(c.path, c.argv, c.envp);
  ChildFail(c.report_fd, kStageExec);
}

// Starts a child as another user. posix_spawn cannot change a child's ids, so this
// forks and the child sets itself up (BecomeChild) like Spawn's children.
Result<pid_t> SpawnAs(Launch& launch, const Streams& streams, const ProcessCredentials& user) {
  UniqueFd report_r, report_w;
  const std::string& program = launch.argv[0];
  if (Status st = MakePipe(report_r, report_w); !st.ok()) return Errorf("exec: %q: pipe: %w", program, st.error());
  std::vector<char*> argv = CStrings(launch.argv);
  std::vector<char*> envp = CStrings(launch.env);
  const ChildImage image{launch.path.c_str(), argv.data(), envp.data(),
                         launch.dir.empty() ? nullptr : launch.dir.c_str(), launch.new_group, streams.child,
                         &user, report_w.get(), MaxDescriptor()};

  // All signals stay blocked across the fork, so that no handler of the parent runs
  // in the child before it has reset them.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::fork();
  if (pid == 0) BecomeChild(image);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return Errorf("exec: %q: fork: %w", program, ErrnoError(fork_err));
  // Setting the group here too closes the race with an early kill.
  if (launch.new_group) ::setpgid(pid, pid);
  report_w.Reset();

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report_r.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof failure)) return pid;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Error cause = ErrnoError(failure.err);
  switch (failure.stage) {
    case kStageCredentials:
      return Errorf("exec: %q: set user %d: %w", program, static_cast<int64_t>(user.uid), cause);
    case kStageChdir:
      return Errorf("chdir %q: %w", launch.dir, cause);
    default:
      return Errorf("exec: %q: %w", program, cause);
  }
}

struct Started {
  pid_t pid = -1;
  UniqueFd stdin_w;
  UniqueFd stdout_r;
  UniqueFd stderr_r;
};

// Resolves the program, prepares the streams and starts the child. On failure
// nothing is left running and every descriptor is closed again.
Result<Started> Start(const ProcessSpec& spec, bool want_pipes) {
  auto launch = PlanLaunch(spec);
  if (!launch.ok()) return launch.error();
  if (Status dir = CheckWorkingDirectory(launch->dir); !dir.ok()) return dir.error();
  auto streams = OpenStreams(spec, want_pipes);
  if (!streams.ok()) return Errorf("exec: %q: %w", spec.program, streams.error());
  auto pid = spec.credentials ? SpawnAs(*launch, *streams, *spec.credentials) : Spawn(*launch, *streams);
  if (!pid.ok()) return pid.error();
  // The child's ends close with `streams`; the parent keeps its own.
  return Started{*pid, std::move(streams->stdin_w), std::move(streams->stdout_r), std::move(streams->stderr_r)};
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the process:
// the signal is blocked for this thread and a pending one is consumed afterwards.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      int sig;
      ::sigwait(&pipe_set, &sig);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Exit information of a child that has ended, without reaping it; false if it still runs.
bool PeekExited(pid_t pid, int* status) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0 || info.si_pid == 0) return false;
  if (status != nullptr) {
    *status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : (info.si_status & 0x7f);
  }
  return true;
}

void KillTree(pid_t pid, bool group) {
  if (group) {
    ::kill(-pid, SIGKILL);
  } else {
    ::kill(pid, SIGKILL);
  }
}

// Reaps the child; with a deadline, kills it when the deadline passes first.
// Returns true when the deadline forced the kill.
bool WaitChild(pid_t pid, std::optional<Clock::time_point> deadline, bool group, int* status) {
  bool killed = false;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (!deadline || killed) {
      while (::waitpid(pid, status, 0) < 0) {
        if (errno != EINTR) return killed;
      }
      return killed;
    }
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return false;
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() >= *deadline) {
      KillTree(pid, group);
      killed = true;
      continue;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void FillOutcome(ProcessResult& r, int status) {
  if (WIFEXITED(status)) {
    r.outcome = ProcessResult::Outcome::kExited;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.outcome = ProcessResult::Outcome::kSignaled;
    r.term_signal = WTERMSIG(status);
  }
}

const char* SignalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return nullptr;
  }
}

}  // namespace

std::string ProcessResult::Describe() const {
  switch (outcome) {
    case Outcome::kExited:
      return Sprintf("exit status %d", exit_code);
    case Outcome::kSignaled: {
      const char* text = SignalText(term_signal);
      return text ? Sprintf("signal: %s", text) : Sprintf("signal: signal %d", term_signal);
    }
    case Outcome::kTimedOut:
      return Sprintf("timed out after %s", FlagSet::FormatDuration(timeout));
  }
  return "unknown outcome";
}

ProcessSpec ShellCommand(std::string command) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(command)};
  return spec;
}

ProcessSpec SystemToolSpec(std::string program, std::vector<std::string> args, std::vector<std::string> env,
                           std::chrono::milliseconds timeout) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env = SystemToolEnvironment(std::move(env));
  spec.capture = ProcessSpec::Capture::kStdout;
  spec.timeout = timeout;
  return spec;
}

Result<ProcessResult> RunProcess(const ProcessSpec& spec) {
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (spec.timeout.count() > 0) deadline = start + spec.timeout;

  auto started = Start(spec, true);
  if (!started.ok()) return started.error();
  Started& s = *started;

  ProcessResult result;
  result.timeout = spec.timeout;
  std::string_view input = spec.stdin_data ? std::string_view(*spec.stdin_data) : std::string_view();
  if (s.stdin_w.valid()) {
    SetNonBlocking(s.stdin_w.get());
    if (input.empty()) s.stdin_w.Reset();
  }
  if (s.stdout_r.valid()) SetNonBlocking(s.stdout_r.get());
  if (s.stderr_r.valid()) SetNonBlocking(s.stderr_r.get());

  bool deadline_hit = false;
  int early_status = 0;
  bool exited_before_deadline = false;
  char buf[65536];
  // One read per readiness report, so a child that never stops writing cannot keep
  // this loop from looking at the deadline.
  auto take = [&](UniqueFd& fd, std::string& sink) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0 && spec.keep_last_output) {
      sink.append(buf, static_cast<size_t>(n));
      if (sink.size() > spec.max_output_bytes) {
        sink.erase(0, sink.size() - spec.max_output_bytes);
        result.output_truncated = true;
      }
    } else if (n > 0) {
      size_t room = spec.max_output_bytes > sink.size() ? spec.max_output_bytes - sink.size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(n));
      sink.append(buf, keep);
      if (keep < static_cast<size_t>(n)) result.output_truncated = true;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      fd.Reset();
    }
  };

  while (s.stdin_w.valid() || s.stdout_r.valid() || s.stderr_r.valid()) {
    pollfd fds[3];
    int nfds = 0;
    if (s.stdin_w.valid()) fds[nfds++] = pollfd{s.stdin_w.get(), POLLOUT, 0};
    if (s.stdout_r.valid()) fds[nfds++] = pollfd{s.stdout_r.get(), POLLIN, 0};
    if (s.stderr_r.valid()) fds[nfds++] = pollfd{s.stderr_r.get(), POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        deadline_hit = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left + 1, INT_MAX));
    }
    int rc = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < nfds; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == s.stdin_w.get()) {
        if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          s.stdin_w.Reset();
          continue;
        }
        ssize_t n = WriteNoSigpipe(s.stdin_w.get(), input.data(), std::min<size_t>(input.size(), 65536));
        if (n > 0) {
          input.remove_prefix(static_cast<size_t>(n));
          if (input.empty()) s.stdin_w.Reset();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // The child stopped reading; the rest of the input is not wanted.
          s.stdin_w.Reset();
        }
      } else if (fds[i].fd == s.stdout_r.get()) {
        take(s.stdout_r, result.output);
      } else if (fds[i].fd == s.stderr_r.get()) {
        take(s.stderr_r, spec.capture == ProcessSpec::Capture::kSeparate ? result.error_output : result.output);
      }
    }
  }

  bool group = spec.new_process_group;
  if (deadline_hit) {
    // The child may have finished and left a descendant holding the pipes; its own
    // outcome still counts then. Either way the rest of the group goes.
    exited_before_deadline = PeekExited(s.pid, &early_status);
    KillTree(s.pid, group);
  }
  s.stdin_w.Reset();
  s.stdout_r.Reset();
  s.stderr_r.Reset();

  int status = 0;
  bool killed = WaitChild(s.pid, deadline_hit ? std::nullopt : deadline, group, &status);
  if (killed && group) ::kill(-s.pid, SIGKILL);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (deadline_hit && exited_before_deadline) {
    FillOutcome(result, early_status);
  } else if (deadline_hit || killed) {
    result.outcome = ProcessResult::Outcome::kTimedOut;
  } else {
    FillOutcome(result, status);
  }
  return result;
}

Result<pid_t> StartDetached(const ProcessSpec& spec) {
  using Capture = ProcessSpec::Capture;
  if (spec.capture != Capture::kNone && spec.capture != Capture::kInherit) {
    return ErrorfKind(ErrorKind::kInvalidArgument, "start %q: a detached program cannot have its output captured",
                      spec.program);
  }
  if (spec.stdin_data) {
    return ErrorfKind(ErrorKind::kInvalidArgument, "start %q: a detached program cannot be given input",
                      spec.program);
  }
  auto started = Start(spec, false);
  if (!started.ok()) return started.error();
  pid_t pid = started->pid;
  // One short-lived waiter per child keeps it from lingering as a zombie.
  try {
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Without a waiter thread the child would turn into a zombie; stop it instead.
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Errorf("start %q: no reaper thread: %s", spec.program, e.what());
  }
  return pid;
}

Result<std::string> LookPath(const std::string& program, const std::string& path_value) {
  if (program.empty()) {
    return ErrorfKind(ErrorKind::kNotFound, "exec: %q: executable file not found in $PATH", program);
  }
  int err = 0;
  if (program.find('/') != std::string::npos) {
    if (IsExecutableFile(program, &err)) return program;
    if (err == ENOENT || err == ENOTDIR) {
      return Errorf("exec: %q: %w", program, PathError("stat", program, err));
    }
    return Errorf("exec: %q: %w", program, ErrnoError(err));
  }
  // An unset or empty PATH has no entries at all (it does not mean the current directory).
  std::vector<std::string> dirs = path_value.empty() ? std::vector<std::string>{} : Split(path_value, ":");
  for (const std::string& dir : dirs) {
    // An empty entry stands for the current directory, as for execvp.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (IsExecutableFile(candidate, &err)) return candidate;
  }
  return ErrorfKind(ErrorKind::kNotFound, "exec: %q: executable file not found in $PATH", program);
}

std::vector<std::string> CurrentEnvironment() {
  MutexLock lock(environment_mu);
  std::vector<std::string> env;
  for (char** e = Environ(); e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::optional<std::string> LookupEnv(const std::string& name) {
  MutexLock lock(environment_mu);
  for (char** e = Environ(); e != nullptr && *e != nullptr; ++e) {
    if (IsEntryOf(*e, name)) return std::string(*e + name.size() + 1);
  }
  return std::nullopt;
}

Status SetEnv(const std::string& name, const std::string& value) {
  MutexLock lock(environment_mu);
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return ErrnoError(errno);
  return OkStatus();
}

Status UnsetEnv(const std::string& name) {
  MutexLock lock(environment_mu);
  if (::unsetenv(name.c_str()) != 0) return ErrnoError(errno);
  return OkStatus();
}

std::vector<std::string> WithEnv(std::vector<std::string> env, const std::string& name, const std::string& value) {
  std::string entry = name + "=" + value;
  bool replaced = false;
  for (auto it = env.begin(); it != env.end();) {
    if (IsEntryOf(*it, name)) {
      if (!replaced) {
        *it = entry;
        replaced = true;
        ++it;
      } else {
        it = env.erase(it);  // a duplicate would shadow or be shadowed by the new value
      }
    } else {
      ++it;
    }
  }
  if (!replaced) env.push_back(std::move(entry));
  return env;
}

std::vector<std::string> WithoutEnv(std::vector<std::string> env, const std::string& name) {
  for (auto it = env.begin(); it != env.end();) {
    it = IsEntryOf(*it, name) ? env.erase(it) : it + 1;
  }
  return env;
}

std::vector<std::string> SystemToolEnvironment(std::vector<std::string> env) {
  return WithoutEnv(WithEnv(std::move(env), "LC_ALL", "C"), "SYSTEM_VERSION_COMPAT");
}

}  // namespace kestrin
