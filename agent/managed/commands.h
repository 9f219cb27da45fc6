// Remote commands: the server publishes "<ref>.rcmd" (a command file) and "<ref>.md5"
// for each reference of `cmd_file`. The agent keeps a local copy of each in
// <home>/commands, runs each command once (a "<ref>.rcmd.done" marker holding the exit
// code remembers it) and reports the outcome in the data document of the same cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/datafile/document.h"
#include "agent/managed/command_spec.h"
#include "agent/managed/managed_env.h"
#include "common/error.h"

namespace kestrin::agent::managed {

// A report carries at most this much of each output stream: a command that prints
// without end must not make the agent hold it all. The cut is marked in the text.
inline constexpr size_t kMaxReportStreamBytes = size_t{1} << 20;

// Runs the listed commands that have not run yet; the reports of those that ran.
std::vector<commandReport> processCommands(const ManagedEnv& env, int64_t cycle, const config::Config& cfg);

// Removes the command files (and their done markers) in `dir` whose reference is not
// in `refs`. Errors are ignored.
void cleanupOldCommands(const std::string& dir, const std::vector<std::string>& refs);

struct PreparedCommand {
  CommandSpec spec;
  std::string localPath;  // <dir>/<ref>.rcmd
};
// Brings the local command file up to date with the server and reads it.
Result<PreparedCommand> prepareCommandSpec(const ManagedEnv& env, const std::string& ref, const std::string& dir,
                                           int64_t cycle, const config::Config& cfg);

struct CommandRun {
  commandReport report;
  bool ran = false;  // false when the done marker said it had run before
};
// Runs the command unless its done marker exists, then writes the marker.
CommandRun executePreparedCommand(const ManagedEnv& env, const std::string& ref, const std::string& localPath,
                                  const config::Config& cfg, const CommandSpec& spec, int64_t cycle);

// Runs the lines in order, each up to `retry` times until it exits with 0, and stops
// at the first line that never does; that line's exit code, or 0. Without a time
// limit every line runs in a subshell whose outputs `redirection` appends to files.
int executeCommandBlock(const ManagedEnv& env, const std::vector<std::string>& lines, const std::string& redirection,
                        int64_t timeout, int64_t retry);

// `sh -c line`: its exit status; 124 when killed at the time limit (the whole process
// group goes), -1 when ended by a signal, 1 when it could not start.
int executeCommandOnce(const ManagedEnv& env, const std::string& line, int64_t timeout);

// " >> "<out>"  2>> "<err>" ": appends both outputs of a subshell to the two files.
std::string redirectionText(const std::string& out, const std::string& err);

Result<std::string> fetchRemoteCommandMD5(const ManagedEnv& env, const std::string& ref, int64_t cycle,
                                          const config::Config& cfg);
Result<std::string> fetchRemoteCommandFile(const ManagedEnv& env, const std::string& ref, int64_t cycle,
                                           const config::Config& cfg);

}  // namespace kestrin::agent::managed
