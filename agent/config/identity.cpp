// The agent's name and alias: configured values, name commands, the stored
// random name, and the host name as the fallback.
#include <limits.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>

#include "agent/config/block_reader.h"
#include "agent/config/config.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/format.h"
#include "common/mutex.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/strings.h"

namespace kestrin::agent::config {

namespace {

constexpr std::string_view kRandomNameCommand = "__rand__";
// A name is one short line; more output than this is cut off.
constexpr size_t kMaxNameCommandOutput = 64 * 1024;

class OsIdentity : public IdentitySystem {
 public:
  explicit OsIdentity(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

  std::string Hostname() override {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return std::string(buf);
  }

  kestrin::Result<std::string> RunNameCommand(const std::string& command, const std::string& conf_dir,
                                              std::chrono::milliseconds timeout) override {
    ProcessSpec spec = ShellCommand(command);
    spec.env = withPluginPath(CurrentEnvironment(), conf_dir);
    spec.capture = ProcessSpec::Capture::kStdout;
    spec.max_output_bytes = kMaxNameCommandOutput;
    spec.timeout = timeout;
    auto result = runner_->Run(spec);
    if (!result.ok()) return result.error();
    if (!result->Success()) return kestrin::Errorf("name command %q: %s", command, result->Describe());
    return std::move(result->output);
  }

 private:
  std::shared_ptr<CommandRunner> runner_;
};

// The line of the main file that set `key`, for findings.
int64_t keyLine(const ParseOptions& options, const std::string& key) {
  if (options.report == nullptr) return 0;
  auto it = options.report->keyLines.find(key);
  return it == options.report->keyLines.end() ? 0 : it->second;
}

// The first line of the output of the name command set by `key`, trimmed; empty
// when the command failed, which a run passes over silently and a report notes.
std::string nameFromCommand(IdentitySystem& system, const std::string& key, const std::string& command,
                            const std::string& host, const std::string& conf_path, const ParseOptions& options) {
  if (!options.run_name_commands) return "";
  ReaderFindings findings = findingsFor(options);
  auto note = [&](std::string message) {
    findings.Silent(ConfigFinding::Kind::kNote, conf_path, keyLine(options, key), std::move(message));
  };
  auto output = system.RunNameCommand(command, paths::Dir(conf_path), options.name_command_timeout);
  if (!output.ok()) {
    note(Sprintf("note: %s %q failed: %v; the host name %q stays", key, command, output.error(), host));
    return "";
  }
  std::string_view text = TrimSpace(*output);
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  std::string name(TrimSpace(text));
  if (name.empty()) {
    note(Sprintf("note: %s %q printed nothing; the host name %q stays", key, command, host));
  } else {
    note(Sprintf("note: %s gives %q", key, name));
  }
  return name;
}

}  // namespace

std::shared_ptr<IdentitySystem> OsIdentitySystem(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<OsIdentity>(runner ? std::move(runner) : std::make_shared<osCommandRunner>());
}

std::shared_ptr<IdentitySystem> identitySystemFor(const ParseOptions& options) {
  return options.system ? options.system : OsIdentitySystem(options.runner);
}

void resolveAgentIdentity(Config& config, const std::string& config_path, const ParseOptions& options) {
  std::shared_ptr<IdentitySystem> system = identitySystemFor(options);
  std::string host = system->Hostname();
  if (host.empty()) host = "unknown";

  if (config.AgentName.empty() || config.AgentName == host) {
    if (config.AgentNameCmd == kRandomNameCommand) {
      std::string name = generateRandAgentName(config);
      if (options.store_random_name) {
        // Stored so the next parse keeps the same name; when that fails the name
        // still serves this run.
        (void)configUpdate(config_path, "agent_name", name);
      } else {
        findingsFor(options).Silent(
            ConfigFinding::Kind::kNote, config_path, keyLine(options, "agent_name_cmd"),
            Sprintf("note: agent_name_cmd %q: a run writes a new random agent_name into this file; this read "
                    "did not",
                    kRandomNameCommand));
      }
      config.AgentName = name;
    } else if (!config.AgentNameCmd.empty()) {
      std::string name = nameFromCommand(*system, "agent_name_cmd", config.AgentNameCmd, host, config_path, options);
      if (!name.empty()) config.AgentName = name;
    }
  }
  if (config.AgentName.empty()) config.AgentName = host;

  if (!config.AgentAlias.empty() && config.AgentAlias != host) return;
  if (!config.AgentAliasCmd.empty()) {
    std::string alias = nameFromCommand(*system, "agent_alias_cmd", config.AgentAliasCmd, host, config_path, options);
    if (!alias.empty()) config.AgentAlias = alias;
  }
  if (config.AgentAlias.empty()) config.AgentAlias = host;
}

namespace {

// One generator for every name made in this process, seeded once.
struct randomSource {
  Mutex mu;
  std::mt19937 rng GUARDED_BY(mu){std::random_device{}()};

  int64_t below10000() EXCLUDES(mu) {
    MutexLock lock(mu);
    return std::uniform_int_distribution<int64_t>(0, 9999)(rng);
  }
};

}  // namespace

std::string generateRandAgentName(const Config& config) {
  static randomSource* source = new randomSource();  // lives until the process exits
  const int64_t n = source->below10000();
  std::string seed = Sprintf("%s|%s|%d|%04d", config.AgentAlias, config.ServerIP,
                             static_cast<int64_t>(::time(nullptr)), n);
  return Sha256Hex(seed);
}

kestrin::Status configUpdate(const std::string& path, std::string_view key, std::string_view value) {
  auto content = ReadFile(path);
  if (!content.ok()) return content.error();

  RE2::Options re_options;
  re_options.set_case_sensitive(false);
  re_options.set_log_errors(false);
  RE2 pattern("^[#\\s]*" + RE2::QuoteMeta(re2::StringPiece(key.data(), key.size())) + "\\b", re_options);
  if (!pattern.ok()) return kestrin::ErrorfKind(ErrorKind::kInvalidArgument, "config key %q: %s", key, pattern.error());

  const std::string replacement = std::string(key) + " " + std::string(value);
  std::vector<std::string> lines = Split(*content, "\n");
  bool replaced = false;
  for (std::string& line : lines) {
    if (!RE2::PartialMatch(line, pattern)) continue;
    // Keep the line ending of files written with CR LF.
    bool crlf = !line.empty() && line.back() == '\r';
    line = replacement + (crlf ? "\r" : "");
    replaced = true;
    break;
  }
  if (!replaced) lines.push_back(replacement);

  // Write to the file a symbolic link points at, so the link stays, and keep
  // the file's permissions (it may hold passwords).
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  AtomicWriteOptions write_options;
  write_options.sync_to_disk = true;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) write_options.mode = st.st_mode & 07777;
  return AtomicWriteFile(target, Join(lines, "\n"), write_options);
}

}  // namespace kestrin::agent::config
