// Running outside programs: arguments, environment, working directory, captured
// output, deadlines that kill the whole process group, and distinct outcomes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kestrin {

// The user a child runs as: its real and effective user and group ids and its
// supplementary groups.
struct ProcessCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;

  bool operator==(const ProcessCredentials&) const = default;
};

struct ProcessSpec {
  // Program name; looked up on the PATH of the child's environment when it has no '/'.
  std::string program;
  // Arguments after the program name (argv[1..]).
  std::vector<std::string> args;
  // Full environment as "NAME=value" entries; unset means the parent's environment.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty means the parent's.
  std::string dir;
  // Written to the child's standard input, which is then closed; unset means /dev/null.
  std::optional<std::string> stdin_data;

  enum class Capture {
    kNone,      // output goes to /dev/null
    kInherit,   // output goes to the parent's standard output and error
    kStdout,    // standard output captured, standard error to /dev/null
    kCombined,  // standard output and error captured together, in order
    kSeparate,  // both captured, apart
  };
  Capture capture = Capture::kStdout;
  // At most this many bytes of each captured stream are kept; the rest is still
  // read and dropped, so a chatty child never blocks on a full pipe.
  size_t max_output_bytes = 16 * 1024 * 1024;
  // Keep the last max_output_bytes of each stream instead of the first: where a
  // failing program says why, at its end.
  bool keep_last_output = false;

  // Zero means no deadline. At the deadline the child's process group gets SIGKILL.
  std::chrono::milliseconds timeout{0};
  // Run the child in a process group of its own (so a deadline kills its descendants too).
  bool new_process_group = true;
  // Run the child as this user; unset means as the parent. Needs a parent whose real
  // or saved user id is root (an agent that switched only its effective id).
  std::optional<ProcessCredentials> credentials;
};

// The `sh -c <command>` form used for user-supplied commands.
ProcessSpec ShellCommand(std::string command);

// A system tool whose output is parsed, run directly (no shell): `program` with
// `args`, the environment SystemToolEnvironment makes of `env`, its standard output
// captured, and `timeout` (zero: none).
ProcessSpec SystemToolSpec(std::string program, std::vector<std::string> args, std::vector<std::string> env,
                           std::chrono::milliseconds timeout);

struct ProcessResult {
  enum class Outcome {
    kExited,    // exit_code is valid
    kSignaled,  // term_signal is valid
    kTimedOut,  // killed at the deadline
  };
  Outcome outcome = Outcome::kExited;
  int exit_code = -1;
  int term_signal = 0;
  std::string output;  // standard output, or the combined output
  std::string error_output;  // standard error with Capture::kSeparate
  bool output_truncated = false;
  std::chrono::milliseconds elapsed{0};
  std::chrono::milliseconds timeout{0};  // the deadline that applied (for Describe)

  bool Success() const { return outcome == Outcome::kExited && exit_code == 0; }
  // "exit status 3", "signal: killed", "timed out after 5s"  (for messages).
  std::string Describe() const;
};

// Every child starts in the same clean state: its three standard streams and no
// other descriptor of the parent, an empty signal mask, every signal disposition at
// its default, its own process group when asked for, and the working directory of
// the ProcessSpec. posix_spawn sets it up; a child with credentials, which posix_spawn
// cannot give, is forked and sets up the same state itself before it takes on the
// user's ids and execs.

// Runs the program to completion. The error result is only for a child that could
// not be started at all (program not found: kNotFound; not executable: kPermissionDenied;
// bad working directory; credentials refused ...), with the text "exec: %q: <reason>",
// "chdir %q: <reason>" or "exec: %q: set user %d: <reason>".
// Exit statuses, signals and time-outs are outcomes in ProcessResult, not errors.
Result<ProcessResult> RunProcess(const ProcessSpec& spec);

// Starts a program without waiting for it (spec.capture must be kNone or kInherit and
// there is no stdin_data). The child is reaped in the background by a waiter thread of
// its own, so detached children never linger as zombies. Returns the child's pid.
Result<pid_t> StartDetached(const ProcessSpec& spec);

// Looks a program up on `path_value` (colon-separated) like execvp: an empty entry
// inside the list is the current directory, an empty list has no entries; a name with
// a '/' is only checked. kNotFound when absent.
Result<std::string> LookPath(const std::string& program, const std::string& path_value);

// The process environment is one for all threads, and setenv may move or free the
// entries a reader is walking. Every read and change of it in the programs goes
// through these functions, which hold one process-wide lock; nothing reads `environ`
// or calls getenv/setenv/unsetenv directly while other threads run.

// A snapshot of the current process environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();
// The value of NAME in the process environment; unset when it has no entry.
std::optional<std::string> LookupEnv(const std::string& name);
// setenv(name, value, 1) and unsetenv(name) under the lock; the error is the errno.
Status SetEnv(const std::string& name, const std::string& value);
Status UnsetEnv(const std::string& name);
// Returns env with NAME set to value (replacing an existing entry).
std::vector<std::string> WithEnv(std::vector<std::string> env, const std::string& name,
                                 const std::string& value);
// Returns env without any entry for NAME.
std::vector<std::string> WithoutEnv(std::vector<std::string> env, const std::string& name);

// `env` for a system tool whose output is parsed (ps, df, sysctl, sw_vers, ...):
// LC_ALL=C, so that labels, numbers and dates come untranslated and in the C form the
// parsers read, and no SYSTEM_VERSION_COMPAT, under which macOS's tools report every
// release since 11 as 10.16.
std::vector<std::string> SystemToolEnvironment(std::vector<std::string> env);

}  // namespace kestrin
