#include "agent/managed/fim.h"

#include <chrono>

#include "agent/delivery/guarded_files.h"
#include "agent/managed/remote_files.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/strings.h"

namespace kestrin::agent::managed {

namespace {

constexpr int64_t kDefaultTimeoutSec = 30;

std::string home(const config::Config& cfg) { return paths::Dir(cfg.ConfPath); }

// The server-side base name of this agent's FIM files.
std::string fimName(const config::Config& cfg) { return Md5Hex(cfg.AgentName + "_fim"); }

}  // namespace

FIMSync syncFIMConfig(const ManagedEnv& env, int64_t cycle, const config::Config& cfg) {
  FIMSync sync;
  const std::string name = fimName(cfg);
  sync.localPath = paths::Join({home(cfg), "fim", "kestrin_fim.conf"});
  sync.serverName = paths::Join({cfg.ServerPath, cfg.ServerPathConf, name + ".conf"});

  // A missing checksum is the normal state of an agent without monitoring.
  auto remote = fetchServerFile(env, cfg, "fim", cfg.ServerPathMD5, {"md5"}, name + ".md5", cycle,
                                kMaxRemoteChecksumBytes, true);
  // Any failure to fetch the checksum, an oversized one included, leaves monitoring off
  // for this cycle without a word: the fetch is a quiet one.
  if (!remote.ok()) return sync;
  sync.remoteMD5 = std::string(TrimSpace(*remote));
  // A blank checksum switches monitoring off (processFIM says so): the configuration is
  // neither fetched nor written.
  if (sync.remoteMD5.empty()) {
    sync.ok = true;
    return sync;
  }

  auto local = readFileNoSymlink(sync.localPath);
  if (!local.ok() && !local.error().Is(ErrorKind::kNotFound)) {
    env.logger().Printf("warning: cycle %d fim config read local conf failed (%s): %v", cycle, sync.localPath,
                        local.error());
    return sync;
  }
  if (local.ok() && Md5Hex(*local) == sync.remoteMD5) {
    env.logger().Printf("cycle %d fim config: FIM configuration is up to date", cycle);
    sync.conf = std::move(*local);
    sync.ok = true;
    return sync;
  }

  auto conf = fetchServerFile(env, cfg, "fim", cfg.ServerPathConf, {"conf"}, name + ".conf", cycle,
                              kMaxRemoteConfigBytes);
  if (!conf.ok()) {
    if (conf.error().Is(remoteFileNotFound())) {
      env.logger().Printf("warning: cycle %d fim config md5 present but conf missing on server (%s)", cycle,
                          sync.serverName);
    } else {
      env.logger().Printf("warning: cycle %d fim config read remote conf failed (%s): %v", cycle, sync.serverName,
                          conf.error());
    }
    return sync;
  }
  const std::string dir = paths::Dir(sync.localPath);
  if (Status made = MakeDirs(dir, 0755); !made.ok()) {
    env.logger().Printf("warning: cycle %d fim config create local dir failed (%s): %v", cycle, dir, made.error());
    return sync;
  }
  if (Status st = atomicWriteFileNoSymlink(sync.localPath, *conf, 0644); !st.ok()) {
    env.logger().Printf("warning: cycle %d fim config write local conf failed (%s): %v", cycle, sync.localPath,
                        st.error());
    return sync;
  }
  env.logger().Printf("cycle %d fim config: FIM configuration updated", cycle);
  sync.conf = std::move(*conf);
  sync.ok = true;
  return sync;
}

Result<bool> parseFIMEnabled(const std::string& localPath) {
  auto bytes = readFileNoSymlink(localPath);
  if (!bytes.ok()) return bytes.error();
  return fimEnabled(*bytes);
}

Result<bool> fimEnabled(std::string_view conf) {
  for (const std::string& raw : Split(conf, "\n")) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::string lower = ToLower(line);
    if (lower.size() < 7 || !HasPrefix(lower, "enabled") || !Contains(lower, "=")) continue;
    const std::string value(TrimSpace(line.substr(line.find('=') + 1)));
    auto n = Atoi(value);
    if (!n.ok()) return ErrorfKind(ErrorKind::kInvalidArgument, "invalid enabled value %q", value);
    return *n > 0;
  }
  return false;
}

Result<std::string> runFIMPlugin(const ManagedEnv& env, const std::string& localPath, const config::Config& cfg) {
  const int64_t timeoutSec = cfg.TransferTO < 1 ? kDefaultTimeoutSec : cfg.TransferTO;
  const std::string program = paths::Join({home(cfg), "plugins", "kestrin_fim"});
  ProcessSpec spec;
  spec.program = program;
  spec.args = {"-c", localPath, "-d", paths::Join({paths::Dir(localPath), "fim.dat"})};
  if (env.environment) spec.env = env.environment();
  spec.capture = ProcessSpec::Capture::kCombined;
  spec.timeout = std::chrono::seconds(timeoutSec);
  spec.new_process_group = true;
  auto run = env.runner().Run(spec);
  if (!run.ok()) return Errorf("command=%q err=%w output=%s", program, run.error(), "");
  if (run->outcome == ProcessResult::Outcome::kTimedOut) return Errorf("timed out after %ds", timeoutSec);
  if (!run->Success()) {
    return Errorf("command=%q err=%w output=%s", program, Error(run->Describe()), TrimSpace(run->output));
  }
  return std::move(run->output);
}

std::string processFIM(const ManagedEnv& env, int64_t cycle, const config::Config& cfg) {
  FIMSync sync = syncFIMConfig(env, cycle, cfg);
  if (!sync.ok) return "";
  if (sync.remoteMD5.empty()) {
    env.logger().Printf("warning: cycle %d fim config remote md5 is empty; removing FIM module", cycle);
    return "";
  }
  auto enabled = fimEnabled(sync.conf);
  if (!enabled.ok()) {
    env.logger().Printf("warning: cycle %d fim config parse failed (%s): %v", cycle, sync.localPath, enabled.error());
    return "";
  }
  if (!*enabled) return "";
  auto output = runFIMPlugin(env, sync.localPath, cfg);
  if (!output.ok()) {
    env.logger().Printf("warning: cycle %d fim plugin execution failed: %v", cycle, output.error());
    return "";
  }
  return std::move(*output);
}

}  // namespace kestrin::agent::managed
