#include "agent/managed/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unordered_set>

#include "agent/delivery/guarded_files.h"
#include "agent/managed/file_ops.h"
#include "agent/managed/home_agents.h"
#include "agent/managed/names.h"
#include "agent/managed/remote_files.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace kestrin::agent::managed {

namespace {

constexpr char kCommandSuffix[] = ".rcmd";
constexpr char kDoneSuffix[] = ".done";
// Far beyond any command's time limit, and still a deadline the clock can hold.
constexpr int64_t kLongestTimeoutSec = int64_t{100} * 365 * 24 * 3600;

// `path` in double quotes for the shell, with the characters that keep a meaning
// inside them escaped, so no name can end the quotes or expand.
std::string shellDoubleQuoted(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// A fresh, empty output file where the shell appends: whatever stood at the path
// before (a link planted there, a leftover of a run that died) is removed first.
void prepareOutputFile(const std::string& path) {
  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Drops an incomplete UTF-8 sequence at the end of a cut text.
void trimPartialCharacter(std::string& text) {
  size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return;
  const auto first = static_cast<unsigned char>(text[lead - 1]);
  if (first < 0xC0) return;
  const size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
  if (text.size() - (lead - 1) < length) text.resize(lead - 1);
}

// The output the command lines left in `path`, at most kMaxReportStreamBytes of it,
// with a line saying so when it was cut. A file that cannot be read gives "".
std::string reportText(const std::string& path) {
  auto prefix = readFilePrefixNoSymlink(path, kMaxReportStreamBytes);
  if (!prefix.ok()) return "";
  std::string text = std::move(prefix->bytes);
  if (prefix->size <= text.size()) return text;
  trimPartialCharacter(text);
  return text + Sprintf("\n[output cut: the first %d of %d bytes are shown]\n", text.size(), prefix->size);
}

}  // namespace

Result<std::string> fetchRemoteCommandMD5(const ManagedEnv& env, const std::string& ref, int64_t cycle,
                                          const config::Config& cfg) {
  return fetchServerFile(env, cfg, "commands", "", {}, ref + ".md5", cycle, kMaxRemoteChecksumBytes);
}

Result<std::string> fetchRemoteCommandFile(const ManagedEnv& env, const std::string& ref, int64_t cycle,
                                           const config::Config& cfg) {
  return fetchServerFile(env, cfg, "commands", "", {}, ref + kCommandSuffix, cycle, kMaxRemoteConfigBytes);
}

std::vector<commandReport> processCommands(const ManagedEnv& env, int64_t cycle, const config::Config& cfg) {
  const std::vector<std::string> refs = normalizedCommandRefs(cfg.CmdFiles);
  if (refs.empty()) return {};
  const std::string dir = paths::Join({paths::Dir(cfg.ConfPath), "commands"});
  if (Status made = MakeDirs(dir, 0755); !made.ok()) {
    env.logger().Printf("warning: cycle %d cannot create commands dir %q: %v", cycle, dir, made.error());
    return {};
  }
  // The other agents of the home keep their command files here too: removing them
  // would have those commands fetched and run again in every cycle.
  auto others = listedByOtherAgents(cfg, env.mainConfigName, "cmd_file");
  if (others.ok()) {
    std::vector<std::string> keep = refs;
    keep.insert(keep.end(), others->begin(), others->end());
    cleanupOldCommands(dir, keep);
  } else {
    env.logger().Printf("warning: cycle %d commands cleanup skipped, cannot read what other agents list: %v", cycle,
                        others.error());
  }

  std::vector<commandReport> reports;
  for (const std::string& ref : refs) {
    if (!isSafeCommandRef(ref)) {
      env.logger().Printf("warning: cycle %d command %q skipped: %v", cycle, ref, Error("unsafe command name"));
      continue;
    }
    auto prepared = prepareCommandSpec(env, ref, dir, cycle, cfg);
    if (!prepared.ok()) {
      env.logger().Printf("warning: cycle %d command %q skipped: %v", cycle, ref, prepared.error());
      continue;
    }
    CommandRun run = executePreparedCommand(env, ref, prepared->localPath, cfg, prepared->spec, cycle);
    if (run.ran) reports.push_back(std::move(run.report));
  }
  return reports;
}

void cleanupOldCommands(const std::string& dir, const std::vector<std::string>& refs) {
  std::unordered_set<std::string> listed;
  for (const std::string& ref : refs) listed.insert(ref + kCommandSuffix);
  auto names = listDirectory(dir);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    if (name.size() < 5 || !HasSuffix(name, kCommandSuffix) || listed.count(name) != 0) continue;
    const std::string path = paths::Join({dir, name});
    ::unlink(path.c_str());
    ::unlink((path + kDoneSuffix).c_str());
  }
}

Result<PreparedCommand> prepareCommandSpec(const ManagedEnv& env, const std::string& ref, const std::string& dir,
                                           int64_t cycle, const config::Config& cfg) {
  const std::string local = paths::Join({dir, ref + kCommandSuffix});
  // The text parsed below: the local copy when it is current, else the server's, once
  // it is in place.
  std::string text;
  bool current = false;
  if (auto bytes = readFileNoSymlink(local); bytes.ok()) {
    auto remote = fetchRemoteCommandMD5(env, ref, cycle, cfg);
    if (!remote.ok()) return remoteFetchError(remote.error(), "command md5", ref + ".md5");
    current = Md5Hex(*bytes) == TrimSpace(*remote);
    if (current) text = std::move(*bytes);
  }
  if (!current) {
    auto fetched = fetchRemoteCommandFile(env, ref, cycle, cfg);
    if (!fetched.ok()) return remoteFetchError(fetched.error(), "command file", ref + kCommandSuffix);
    if (Status st = atomicWriteFileNoSymlink(local, *fetched, 0644); !st.ok()) {
      return Errorf("write local command file %q: %w", local, st.error());
    }
    text = std::move(*fetched);
  }
  auto spec = parseCommandSpec(text);
  if (!spec.ok()) return spec.error();
  if (TrimSpace(spec->Name).empty()) spec->Name = ref;
  if (spec->Retry < 1) spec->Retry = 1;
  return PreparedCommand{std::move(*spec), local};
}

std::string redirectionText(const std::string& out, const std::string& err) {
  return " >> " + shellDoubleQuoted(out) + "  2>> " + shellDoubleQuoted(err) + " ";
}

CommandRun executePreparedCommand(const ManagedEnv& env, const std::string& ref, const std::string& localPath,
                                  const config::Config& cfg, const CommandSpec& spec, int64_t cycle) {
  const std::string marker = localPath + kDoneSuffix;
  if (PathExists(marker)) return {};
  const std::string out = paths::Join({cfg.Temporal, ref + ".stdout"});
  const std::string err = paths::Join({cfg.Temporal, ref + ".stderr"});
  (void)MakeDirs(paths::Dir(out), 0755);
  prepareOutputFile(out);
  prepareOutputFile(err);

  const std::string redirection = redirectionText(out, err);
  int code = executeCommandBlock(env, spec.Preconditions, redirection, spec.Timeout, spec.Retry);
  if (code == 0) code = executeCommandBlock(env, spec.Script, redirection, spec.Timeout, spec.Retry);
  if (code == 0) code = executeCommandBlock(env, spec.Postconditions, redirection, spec.Timeout, spec.Retry);

  // Written whatever the code: a failed command is not tried again either. Without
  // the marker it would run again in every cycle, which the log must show.
  if (Status st = atomicWriteFileNoSymlink(marker, std::to_string(code), 0644); !st.ok()) {
    env.logger().Printf("warning: cycle %d command %q done marker not written: %v", cycle, ref, st.error());
  }

  CommandRun run;
  run.ran = true;
  run.report.Name = spec.Name;
  run.report.Key = ref;
  run.report.ErrorLevel = code;
  run.report.Stdout = reportText(out);
  run.report.Stderr = reportText(err);
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return run;
}

int executeCommandBlock(const ManagedEnv& env, const std::vector<std::string>& lines, const std::string& redirection,
                        int64_t timeout, int64_t retry) {
  for (const std::string& raw : lines) {
    const std::string line(TrimSpace(raw));
    if (line.empty()) continue;
    const std::string command = timeout > 0 ? line : "(" + line + ") " + redirection;
    int code = 0;
    for (int64_t attempt = 0; attempt < std::max<int64_t>(retry, 1); ++attempt) {
      code = executeCommandOnce(env, command, timeout);
      if (code == 0) break;
    }
    if (code != 0) return code;
  }
  return 0;
}

int executeCommandOnce(const ManagedEnv& env, const std::string& line, int64_t timeout) {
  ProcessSpec spec = ShellCommand(line);
  if (env.environment) spec.env = env.environment();
  spec.capture = ProcessSpec::Capture::kNone;
  spec.new_process_group = true;
  if (timeout > 0) spec.timeout = std::chrono::seconds(std::min(timeout, kLongestTimeoutSec));
  auto run = env.runner().Run(spec);
  if (!run.ok()) return 1;
  switch (run->outcome) {
    case ProcessResult::Outcome::kTimedOut:
      return 124;
    case ProcessResult::Outcome::kSignaled:
      return -1;
    case ProcessResult::Outcome::kExited:
      break;
  }
  return run->exit_code;
}

}  // namespace kestrin::agent::managed
