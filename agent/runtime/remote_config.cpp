#include "agent/runtime/remote_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "agent/delivery/buffer.h"
#include "agent/delivery/endpoint.h"
#include "agent/delivery/guarded_files.h"
#include "agent/delivery/remote_fetch.h"
#include "agent/runtime/agent.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"

namespace kestrin::agent {

namespace {

constexpr char kLabel[] = "remote_config";

// Removes the files it was given when it goes out of scope: the staging files of one
// attempt, whatever its outcome. Only files this attempt wrote are listed, so a link
// someone planted at a staging name is left alone.
class removeOnExit {
 public:
  removeOnExit() = default;
  removeOnExit(const removeOnExit&) = delete;
  removeOnExit& operator=(const removeOnExit&) = delete;
  ~removeOnExit() {
    for (const std::string& path : paths_) ::unlink(path.c_str());
  }
  void add(std::string path) { paths_.push_back(std::move(path)); }

 private:
  std::vector<std::string> paths_;
};

// Why a fetched configuration cannot be a configuration at all, or nothing. Such a
// copy would parse into the defaults and cut the agent off from its server for good
// (remote_config would be 0).
std::optional<std::string> unusableCopy(const std::string& bytes) {
  if (TrimSpace(bytes).empty()) return "the file is empty";
  if (bytes.find('\0') != std::string::npos) return "the file holds NUL bytes, it is no configuration text";
  return std::nullopt;
}

// Puts `bytes` in place of the configuration file and returns it parsed. The copy is
// parsed from a staging file next to the configuration first, and replaces the file
// only when the reader takes it: the file on disk is always one the agent can start
// with.
Result<config::Config> installAndReload(const RemoteConfigEnv& env, int64_t cycle, const std::string& confPath,
                                        const std::string& confName, const std::string& bytes) {
  Logger& log = env.delivery.logger;
  auto writeFailed = [&](const Error& err) -> Error {
    log.Printf("warning: cycle %d remote config write local conf failed (%s): %v", cycle, confPath, err);
    return err;
  };
  auto rejected = [&](const Error& err) -> Error {
    log.Printf("warning: cycle %d remote config %s rejected, keeping local config: %v", cycle, confName, err);
    return err;
  };
  if (auto reason = unusableCopy(bytes)) return rejected(Error(*reason));
  // Written through the agent's home, which is trusted as configured, its links
  // included; a link at the file itself is refused.
  const std::string home = paths::Dir(confPath);
  const std::string staging = confPath + ".remote";
  removeOnExit staged;
  if (Status st = atomicWriteFileNoSymlink(staging, bytes, 0600, home); !st.ok()) return writeFailed(st.error());
  staged.add(staging);
  // Read under the configured name, so the modules' directories are the ones a start
  // would give them.
  auto parsed = config::Parse(staging, env.parse);
  if (!parsed.ok()) return rejected(parsed.error());
  // The next start switches to kestrin_user before anything else and ends when the
  // user is unknown: such a copy would keep the agent from starting at all.
  auto user = config::ReadToken(staging, "kestrin_user");
  if (user.ok() && user->found && !TrimSpace(user->value).empty()) {
    if (auto account = env.users.Lookup(std::string(TrimSpace(user->value))); !account.ok()) {
      return rejected(Errorf("kestrin_user %s: %w", user->value, account.error()));
    }
  }
  // The reader may have written to the file (a generated agent name): what goes in
  // place is the file as the reader left it.
  auto accepted = readFileNoSymlink(staging);
  if (!accepted.ok()) return writeFailed(accepted.error());
  // An administrator who keeps the file (with its passwords) private keeps it private.
  if (Status st = atomicWriteFileNoSymlink(confPath, *accepted, permissionsNoWiderThan(confPath, 0644), home);
      !st.ok()) {
    return writeFailed(st.error());
  }
  config::Config reloaded = std::move(parsed.value());
  reloaded.ConfPath = confPath;
  return config::normalizeConfigCompat(std::move(reloaded));
}

Status bootstrapThroughCorvelle(const RemoteConfigEnv& env, int64_t cycle, const std::string& confName,
                                const std::string& md5Name, const std::string& bytes, const std::string& md5,
                                const config::Config& transfer) {
  const std::string configured = stagingDirectory(transfer);
  if (Status made = MakeDirs(configured, 0755); !made.ok()) {
    return Errorf("create temporal dir %q: %w", configured, made.error());
  }
  removeOnExit staged;
  // corvelle_client sends a file under its base name, so the staging files carry the
  // names the server expects. The configuration holds passwords: only the agent reads it.
  // The staging directory is trusted as configured, links included.
  const std::string confFile = paths::Join({configured, confName});
  if (Status st = atomicWriteFileNoSymlink(confFile, bytes, 0600, configured); !st.ok()) {
    return Errorf("write temporary remote conf %q: %w", confFile, st.error());
  }
  staged.add(confFile);
  const std::string md5File = paths::Join({configured, md5Name});
  if (Status st = atomicWriteFileNoSymlink(md5File, md5, 0644, configured); !st.ok()) {
    return Errorf("write temporary remote md5 %q: %w", md5File, st.error());
  }
  staged.add(md5File);

  transferEndpoint endpoint = primaryEndpointFromConfig(transfer);
  endpoint.label = "remote_config bootstrap";
  if (!sendEndpointOnce(env.delivery, confFile, cycle, endpoint)) {
    return Errorf("corvelle upload failed for %s", confName);
  }
  if (!sendEndpointOnce(env.delivery, md5File, cycle, endpoint)) {
    return Errorf("corvelle upload failed for %s", md5Name);
  }
  return OkStatus();
}

// Where a locally delivered file is put: the first place a local fetch of it looks, so
// that what the bootstrap writes is what the next check reads. The configured
// directories on the way (server_path, or an absolute subdirectory) are taken with
// their links resolved; a link below them is refused by the write.
std::string localTarget(const config::Config& transfer, const std::string& subdirectory, const std::string& name) {
  const bool absolute = HasPrefix(TrimSpace(subdirectory), "/");
  return commandRemoteCandidates(TrustedDirectory(transfer.ServerPath),
                                 absolute ? TrustedDirectory(TrimSpace(subdirectory)) : subdirectory, {}, name)
      .front();
}

}  // namespace

config::Config secondaryTransferConfig(const config::Config& cfg) {
  config::Config t = cfg;
  t.TransferMode = cfg.SecondaryTM;
  t.PrimaryMethod = cfg.SecondaryMethod;
  t.ServerIP = cfg.SecondaryIP;
  t.ServerPort = cfg.SecondaryPort;
  t.ServerPath = cfg.SecondaryPath;
  t.ServerUser = cfg.SecondaryUser;
  t.ServerPwd = cfg.SecondaryPwd;
  t.ServerSSL = cfg.SecondarySSL;
  t.ServerTLS = cfg.SecondaryTLS;
  t.ServerOpts = cfg.SecondaryOpts;
  t.TransferTO = cfg.SecondaryTO;
  return t;
}

void chownToTransferUser(userSwitcher& users, const std::string& user, const std::vector<std::string>& paths) {
  const std::string name(TrimSpace(user));
  if (name.empty()) return;
  auto account = users.Lookup(name);
  if (!account.ok()) return;
  for (const std::string& path : paths) {
    // lchown: a link planted at the path after it was written is changed itself, and
    // the file it points to keeps its owner.
    while (::lchown(path.c_str(), account->uid, account->gid) != 0 && errno == EINTR) {
    }
  }
}

Status writeRemoteConfigFiles(const std::string& confTarget, const std::string& md5Target,
                              const std::string& bytes, const std::string& md5) {
  if (Status made = MakeDirs(paths::Dir(confTarget), 0755); !made.ok()) {
    return Errorf("create remote conf dir %q: %w", paths::Dir(confTarget), made.error());
  }
  if (Status made = MakeDirs(paths::Dir(md5Target), 0755); !made.ok()) {
    return Errorf("create remote md5 dir %q: %w", paths::Dir(md5Target), made.error());
  }
  if (Status st = atomicWriteFileNoSymlink(confTarget, bytes, 0644); !st.ok()) {
    return Errorf("write remote conf %q: %w", confTarget, st.error());
  }
  if (Status st = atomicWriteFileNoSymlink(md5Target, md5, 0644); !st.ok()) {
    return Errorf("write remote md5 %q: %w", md5Target, st.error());
  }
  return OkStatus();
}

Status bootstrapRemoteConfigFiles(const RemoteConfigEnv& env, int64_t cycle, const std::string& confName,
                                  const std::string& md5Name, const std::string& bytes,
                                  const std::string& md5, const config::Config& transfer) {
  switch (transfer.PrimaryMethod) {
    case config::TransferMethod::kLocal: {
      const std::string confTarget = localTarget(transfer, transfer.ServerPathConf, confName);
      const std::string md5Target = localTarget(transfer, transfer.ServerPathMD5, md5Name);
      if (Status st = writeRemoteConfigFiles(confTarget, md5Target, bytes, md5); !st.ok()) return st;
      chownToTransferUser(env.users, transfer.TransferModeUser, {confTarget, md5Target});
      return OkStatus();
    }
    case config::TransferMethod::kCorvelle:
      return bootstrapThroughCorvelle(env, cycle, confName, md5Name, bytes, md5, transfer);
    case config::TransferMethod::kFTP:
    case config::TransferMethod::kSSH:
    case config::TransferMethod::kUnsupported:
      break;
  }
  return Errorf("remote_config bootstrap unsupported transfer_mode=%q", transfer.TransferMode);
}

RemoteConfigOutcome applyRemoteConfig(const RemoteConfigEnv& env, int64_t cycle, bool bootstrap,
                                      const config::Config& cfg, const config::Config& transfer) {
  Logger& log = env.delivery.logger;
  const RemoteConfigOutcome unchanged{false, cfg};
  auto local = readFileNoSymlink(cfg.ConfPath);
  if (!local.ok()) {
    log.Printf("warning: cycle %d remote config read local conf failed (%s): %v", cycle, cfg.ConfPath,
               local.error());
    return unchanged;
  }
  const std::string localMD5 = Md5Hex(*local);
  const std::string agentHash = Md5Hex(cfg.AgentName);
  const std::string md5Name = agentHash + ".md5";
  const std::string confName = agentHash + ".conf";

  FetchRequest checksum{transfer.ServerPathMD5, {"md5"}, md5Name, cycle, kLabel, false, kMaxRemoteChecksumBytes};
  auto remoteMD5 = fetchRemoteFile(env.delivery, transfer, checksum);
  if (!remoteMD5.ok()) {
    if (remoteMD5.error().Is(remoteFileNotFound())) {
      log.Printf("cycle %d remote config bootstrap: missing remote md5, uploading local conf+md5", cycle);
      if (bootstrap) {
        if (Status up = bootstrapRemoteConfigFiles(env, cycle, confName, md5Name, *local, localMD5, transfer);
            !up.ok()) {
          log.Printf("warning: cycle %d remote config bootstrap upload failed: %v", cycle, up.error());
        }
      }
      return unchanged;
    }
    log.Printf("warning: cycle %d remote config read remote md5 failed (%s): %v", cycle, md5Name,
               remoteMD5.error());
    return unchanged;
  }
  // Exactly the lower-case digits: an upper-case checksum never matches.
  if (TrimSpace(*remoteMD5) == localMD5) return {true, cfg};

  FetchRequest conf{transfer.ServerPathConf, {"conf"}, confName, cycle, kLabel, false, kMaxRemoteConfigBytes};
  auto remoteConf = fetchRemoteFile(env.delivery, transfer, conf);
  if (!remoteConf.ok()) {
    if (remoteConf.error().Is(remoteFileNotFound())) {
      log.Printf("warning: cycle %d remote config md5 differs but remote conf missing (%s); keeping local config",
                 cycle, confName);
    } else {
      log.Printf("warning: cycle %d remote config read remote conf failed (%s): %v", cycle, confName,
                 remoteConf.error());
    }
    return unchanged;
  }
  auto reloaded = installAndReload(env, cycle, cfg.ConfPath, confName, *remoteConf);
  if (!reloaded.ok()) return unchanged;
  log.Printf("cycle %d remote config updated and reloaded from %s", cycle, confName);
  return {true, std::move(reloaded.value())};
}

config::Config checkRemoteConfig(const RemoteConfigEnv& env, int64_t cycle, const config::Config& cfg) {
  // Debug mode keeps the configuration as it is (the callers do not even ask then).
  if (cfg.RemoteConfig != 1 || cfg.Debug == 1) return cfg;
  RemoteConfigOutcome primary = applyRemoteConfig(env, cycle, true, cfg, cfg);
  if (primary.ok) return std::move(primary.configuration);
  if (cfg.Secondary == config::SecondaryPolicy::kHAFallback && secondaryEndpointFromConfig(cfg).enabled) {
    env.delivery.logger.Printf("cycle %d remote config unavailable from primary, trying secondary", cycle);
    return applyRemoteConfig(env, cycle, true, cfg, secondaryTransferConfig(cfg)).configuration;
  }
  return cfg;
}

config::Config Agent::checkRemoteConfig(int64_t cycle, const config::Config& configuration) {
  const std::shared_ptr<CommandRunner> commands = runner();
  const std::shared_ptr<userSwitcher> accounts = users();
  config::ParseOptions parse;
  parse.logger = logger_.get();
  parse.runner = commands;
  const RemoteConfigEnv env{DeliveryEnv(*logger_, *commands), parse, *accounts};
  return agent::checkRemoteConfig(env, cycle, configuration);
}

}  // namespace kestrin::agent
