#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include "common/process_fds.h"
#include "common/strings.h"

extern char** environ;

namespace kestrin {

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A pipe whose both ends are close-on-exec in the parent.
bool MakePipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string EnvLookup(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' && std::string_view(e).substr(0, name.size()) == name) {
      return e.substr(name.size() + 1);
    }
  }
  return "";
}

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

// What the child reports through the close-on-exec pipe when it cannot start.
struct ChildFailure {
  int stage;  // kStageChdir or kStageExec
  int err;
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;

// Reports a start failure to the parent and ends the child (async-signal-safe).
[[noreturn]] void ChildFail(int report_fd, int stage, int err) {
  ChildFailure f{stage, err};
  ssize_t unused = ::write(report_fd, &f, sizeof f);
  (void)unused;
  ::_exit(127);
}

// Everything the child needs, prepared before fork so that the child does not allocate.
struct Launch {
  std::string path;
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int stdin_fd = -1;   // child's end
  int stdout_fd = -1;  // child's end (-1: keep the parent's)
  int stderr_fd = -1;  // child's end (-1: keep the parent's)
  int max_fd = 0;
};

struct Started {
  pid_t pid = -1;
  int stdin_w = -1;
  int stdout_r = -1;
  int stderr_r = -1;
};

// Resolves the program, forks and execs. On failure nothing is left running.
Result<Started> Start(const ProcessSpec& spec, bool want_pipes) {
  if (spec.program.empty()) {
    return ErrorfKind(ErrorKind::kInvalidArgument, "exec: no program given");
  }
  Launch l;
  std::vector<std::string> env = spec.env ? *spec.env : CurrentEnvironment();
  if (spec.program.find('/') == std::string::npos) {
    std::string path_value = spec.env ? EnvLookup(*spec.env, "PATH") : [] {
      const char* p = std::getenv("PATH");
      return std::string(p ? p : "");
    }();
    auto found = LookPath(spec.program, path_value);
    if (!found.ok()) return found.error();
    l.path = *found;
  } else {
    l.path = spec.program;
  }
  l.argv_storage.reserve(spec.args.size() + 1);
  l.argv_storage.push_back(spec.program);
  for (const auto& a : spec.args) l.argv_storage.push_back(a);
  l.env_storage = std::move(env);
  for (auto& a : l.argv_storage) l.argv.push_back(a.data());
  l.argv.push_back(nullptr);
  for (auto& e : l.env_storage) l.envp.push_back(e.data());
  l.envp.push_back(nullptr);
  l.max_fd = MaxDescriptor();

  Started s;
  int devnull = -1;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&devnull, &in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0],
                    &err_pipe[1], &report[0], &report[1]}) {
      CloseFd(*fd);
    }
  };
  auto fail_errno = [&](const char* what) -> Error {
    int err = errno;
    cleanup();
    return Errorf("exec: %q: %s: %w", spec.program, what, ErrnoError(err));
  };

  devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return fail_errno("open /dev/null");
  if (!MakePipe(report)) return fail_errno("pipe");

  using Capture = ProcessSpec::Capture;
  if (spec.stdin_data && want_pipes) {
    if (!MakePipe(in_pipe)) return fail_errno("pipe");
    l.stdin_fd = in_pipe[0];
  } else {
    l.stdin_fd = devnull;
  }
  Capture capture = spec.capture;
  if (!want_pipes && capture != Capture::kInherit) capture = Capture::kNone;
  switch (capture) {
    case Capture::kNone:
      l.stdout_fd = devnull;
      l.stderr_fd = devnull;
      break;
    case Capture::kInherit:
      break;
    case Capture::kStdout:
      if (!MakePipe(out_pipe)) return fail_errno("pipe");
      l.stdout_fd = out_pipe[1];
      l.stderr_fd = devnull;
      break;
    case Capture::kCombined:
      if (!MakePipe(out_pipe)) return fail_errno("pipe");
      l.stdout_fd = out_pipe[1];
      l.stderr_fd = out_pipe[1];
      break;
    case Capture::kSeparate:
      if (!MakePipe(out_pipe) || !MakePipe(err_pipe)) return fail_errno("pipe");
      l.stdout_fd = out_pipe[1];
      l.stderr_fd = err_pipe[1];
      break;
  }

  const bool new_group = spec.new_process_group;
  // vfork shares the address space until exec instead of copying it, which keeps
  // starting many short commands from a busy multi-threaded agent cheap. All signals
  // stay blocked across it so that no handler can run in the child before it has
  // reset them; the child touches nothing but its own descriptors and locals.
  sigset_t all, saved_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved_mask);
  pid_t pid = ::vfork();
  if (pid < 0) {
    int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    errno = err;
    return fail_errno("fork");
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (new_group) ::setpgid(0, 0);
    // Lift the descriptors above 2 first: one of them may itself be 0, 1 or 2 when the
    // parent runs with a standard stream closed, and dup2 onto itself would keep its
    // close-on-exec flag.
    for (int* fd : {&l.stdin_fd, &l.stdout_fd, &l.stderr_fd}) {
      if (*fd >= 0 && *fd < 3) {
        int lifted = ::fcntl(*fd, F_DUPFD, 3);
        if (lifted < 0) ChildFail(report[1], kStageExec, errno);
        *fd = lifted;
      }
    }
    if (::dup2(l.stdin_fd, 0) < 0) ChildFail(report[1], kStageExec, errno);
    if (l.stdout_fd >= 0 && ::dup2(l.stdout_fd, 1) < 0) ChildFail(report[1], kStageExec, errno);
    if (l.stderr_fd >= 0 && ::dup2(l.stderr_fd, 2) < 0) ChildFail(report[1], kStageExec, errno);
    CloseDescriptorsFrom(3, report[1], l.max_fd);
    if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) ChildFail(report[1], kStageChdir, errno);
    ::execve(l.path.c_str(), l.argv.data(), l.envp.data());
    ChildFail(report[1], kStageExec, errno);
  }
  // Parent. Setting the group here too closes the race with an early kill.
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  if (new_group) ::setpgid(pid, pid);
  CloseFd(report[1]);
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  CloseFd(devnull);

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  CloseFd(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    Error cause = ErrnoError(failure.err);
    if (failure.stage == kStageChdir) return Errorf("chdir %q: %w", spec.dir, cause);
    return Errorf("exec: %q: %w", spec.program, cause);
  }
  s.pid = pid;
  s.stdin_w = in_pipe[1];
  s.stdout_r = out_pipe[0];
  s.stderr_r = err_pipe[0];
  return s;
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

Result<ProcessResult> RunProcess(const ProcessSpec& spec) {
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (spec.timeout.count() > 0) deadline = start + spec.timeout;

  auto started = Start(spec, true);
  if (!started.ok()) return started.error();
  Started s = *started;

  ProcessResult result;
  result.timeout = spec.timeout;
  std::string_view input = spec.stdin_data ? std::string_view(*spec.stdin_data) : std::string_view();
  if (s.stdin_w >= 0) {
    SetNonBlocking(s.stdin_w);
    if (input.empty()) CloseFd(s.stdin_w);
  }
  if (s.stdout_r >= 0) SetNonBlocking(s.stdout_r);
  if (s.stderr_r >= 0) SetNonBlocking(s.stderr_r);

  bool deadline_hit = false;
  int early_status = 0;
  bool exited_before_deadline = false;
  char buf[65536];
  // One read per readiness report, so a child that never stops writing cannot keep
  // this loop from looking at the deadline.
  auto take = [&](int& fd, std::string& sink) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = spec.max_output_bytes > sink.size() ? spec.max_output_bytes - sink.size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(n));
      sink.append(buf, keep);
      if (keep < static_cast<size_t>(n)) result.output_truncated = true;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      CloseFd(fd);
    }
  };

  while (s.stdin_w >= 0 || s.stdout_r >= 0 || s.stderr_r >= 0) {
    pollfd fds[3];
    int nfds = 0;
    if (s.stdin_w >= 0) fds[nfds++] = pollfd{s.stdin_w, POLLOUT, 0};
    if (s.stdout_r >= 0) fds[nfds++] = pollfd{s.stdout_r, POLLIN, 0};
    if (s.stderr_r >= 0) fds[nfds++] = pollfd{s.stderr_r, POLLIN, 0};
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
      if (fds[i].fd == s.stdin_w) {
        if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          CloseFd(s.stdin_w);
          continue;
        }
        ssize_t n = WriteNoSigpipe(s.stdin_w, input.data(), std::min<size_t>(input.size(), 65536));
        if (n > 0) {
          input.remove_prefix(static_cast<size_t>(n));
          if (input.empty()) CloseFd(s.stdin_w);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // The child stopped reading; the rest of the input is not wanted.
          CloseFd(s.stdin_w);
        }
      } else if (fds[i].fd == s.stdout_r) {
        take(s.stdout_r, result.output);
      } else if (fds[i].fd == s.stderr_r) {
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
  CloseFd(s.stdin_w);
  CloseFd(s.stdout_r);
  CloseFd(s.stderr_r);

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
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> WithEnv(std::vector<std::string> env, const std::string& name, const std::string& value) {
  std::string entry = name + "=" + value;
  bool replaced = false;
  for (auto it = env.begin(); it != env.end();) {
    if (it->size() > name.size() && (*it)[name.size()] == '=' && it->compare(0, name.size(), name) == 0) {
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

}  // namespace kestrin
