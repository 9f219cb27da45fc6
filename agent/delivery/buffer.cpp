#include "agent/delivery/buffer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "agent/delivery/guarded_files.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"

namespace kestrin::agent {

namespace {

constexpr double kBytesPerMB = 1048576.0;

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// The entries of a directory (without "." and ".."), in no particular order.
Result<std::vector<DirEntry>> listDirectory(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return PathError("open", directory, errno);
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return PathError("readdir", directory, err);
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = false;
    if (ent->d_type == DT_DIR) {
      isDir = true;
    } else if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat(paths::Join({directory, name}).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDir});
  }
  return entries;
}

// The secondary buffer is separate only when its directory differs, as a text, from
// the primary one; otherwise nothing is ever buffered for the secondary server.
bool separateSecondaryBuffer(const config::Config& cfg, const transferEndpoint& secondary) {
  return secondary.temporal != cfg.Temporal;
}

// Buffered data files of this agent in `directory`, oldest first.
std::vector<pendingFile> pendingFiles(const std::vector<DirEntry>& entries,
                                      const std::string& directory, const std::string& prefix) {
  std::vector<pendingFile> files;
  for (const DirEntry& entry : entries) {
    if (entry.isDir || !HasSuffix(entry.name, ".data") || !HasPrefix(entry.name, prefix)) continue;
    auto timestamp = extractDataTimestamp(entry.name);
    if (!timestamp) continue;
    files.push_back({entry.name, paths::Join({directory, entry.name}), *timestamp});
  }
  std::sort(files.begin(), files.end(), [](const pendingFile& a, const pendingFile& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return a.name < b.name;
  });
  return files;
}

// Only regular files are shipped from a buffer. The agent runs as root, so a link
// planted under a data file's name would otherwise send (and then lose) whatever it
// points to, and a FIFO would hold up the pass. Tested right before each send, as a
// pass may take long; such entries are skipped and left alone.
bool shippable(const pendingFile& file) {
  struct stat st {};
  return ::lstat(file.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string agentPrefix(const config::Config& cfg) { return Md5Hex(cfg.AgentName) + "."; }

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return OkStatus();
}

// The buffer policy, with an optional file about to be copied into `directory` that
// is counted as if it were already there.
bool bufferAllows(const DeliveryEnv& env, const std::string& directory, const config::Config& cfg,
                  const std::string& incoming) {
  if (cfg.XMLBuffer == 0) return false;
  if (cfg.TemporalMinMB != 0) {
    auto freeMB = temporalFreeDiskMB(env, directory);
    if (!freeMB.ok()) {
      env.logger.Printf("warning: buffer policy free-disk check failed (%s): %v", directory,
                        freeMB.error());
      return false;
    }
    if (*freeMB < cfg.TemporalMinMB) return false;
  }
  auto stats = temporalStats(directory);
  if (!stats.ok()) {
    env.logger.Printf("warning: buffer policy temporal stats failed (%s): %v", directory,
                      stats.error());
    return false;
  }
  int64_t files = stats->files;
  double sizeMB = stats->sizeMB;
  if (!incoming.empty()) {
    struct stat existing {};
    const bool replaces =
        ::lstat(paths::Join({directory, paths::Base(incoming)}).c_str(), &existing) == 0;
    struct stat st {};
    if (!replaces && ::stat(incoming.c_str(), &st) == 0) {
      files += 1;
      sizeMB += static_cast<double>(st.st_size) / kBytesPerMB;
    }
  }
  if (cfg.TemporalMaxF != 0 && files > cfg.TemporalMaxF) return false;
  if (cfg.TemporalMaxSMB != 0 && sizeMB > static_cast<double>(cfg.TemporalMaxSMB)) return false;
  return true;
}

}  // namespace

SecondaryEndpoint secondaryEndpointFromConfig(const config::Config& cfg) {
  SecondaryEndpoint s;
  transferEndpoint& e = s.endpoint;
  e.label = "secondary";
  e.method = cfg.SecondaryMethod;
  e.mode = cfg.SecondaryTM;
  e.host = cfg.SecondaryIP;
  e.port = cfg.SecondaryPort;
  e.path = cfg.SecondaryPath;
  e.user = cfg.SecondaryUser;
  e.password = cfg.SecondaryPwd;
  e.tls = cfg.SecondaryTLS;
  e.options = cfg.SecondaryOpts;
  e.timeoutSec = cfg.SecondaryTO;
  e.temporal = cfg.SecondaryTemp;
  s.enabled = cfg.Secondary != config::SecondaryPolicy::kNever && !TrimSpace(cfg.SecondaryTM).empty();
  return s;
}

PolicyOutcome sendWithSecondaryPolicy(const DeliveryEnv& env, const std::string& file,
                                      int64_t cycle, const config::Config& cfg) {
  const SecondaryEndpoint secondary = secondaryEndpointFromConfig(cfg);
  const bool primary = sendEndpointOnce(env, file, cycle, primaryEndpointFromConfig(cfg));
  switch (cfg.Secondary) {
    case config::SecondaryPolicy::kAlways:
      if (!secondary.enabled) {
        env.logger.Printf("warning: cycle %d secondary_mode=always but secondary endpoint is disabled/invalid",
                          cycle);
        return {primary, true};
      }
      return {primary, sendEndpointOnce(env, file, cycle, secondary.endpoint)};
    case config::SecondaryPolicy::kOnError:
    case config::SecondaryPolicy::kHAFallback:
      if (!primary && secondary.enabled) {
        return {sendEndpointOnce(env, file, cycle, secondary.endpoint), true};
      }
      return {primary, true};
    case config::SecondaryPolicy::kNever:
      break;
  }
  return {primary, true};
}

Result<int64_t> temporalFreeDiskMB(const DeliveryEnv& env, const std::string& directory) {
  auto bytes = env.fileSystem().AvailableBytes(directory);
  if (!bytes.ok()) return bytes.error();
  return static_cast<int64_t>(*bytes / 1048576u);
}

Result<TemporalStats> temporalStats(const std::string& directory) {
  auto entries = listDirectory(directory);
  if (!entries.ok()) return entries.error();
  TemporalStats stats;
  uint64_t bytes = 0;
  for (const DirEntry& entry : *entries) {
    if (entry.isDir) continue;
    const bool data = entry.name.size() >= 5 && HasSuffix(entry.name, ".data");
    const bool sent = entry.name.size() >= 9 && HasSuffix(entry.name, ".datasent");
    if (!data && !sent) continue;
    struct stat st {};
    if (::lstat(paths::Join({directory, entry.name}).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    stats.files += 1;
    bytes += static_cast<uint64_t>(st.st_size);
  }
  stats.sizeMB = static_cast<double>(bytes) / kBytesPerMB;
  return stats;
}

bool writeToBuffer(const DeliveryEnv& env, const std::string& directory, const config::Config& cfg) {
  return bufferAllows(env, directory, cfg, "");
}

void finishPrimaryDataFile(const DeliveryEnv& env, const std::string& file, bool delivered,
                           int64_t cycle, const config::Config& cfg) {
  if (!delivered) {
    if (writeToBuffer(env, cfg.Temporal, cfg)) {
      env.logger.Printf("warning: cycle %d primary send failed, file kept in buffer for retry: %s",
                        cycle, file);
      return;
    }
    env.logger.Printf("warning: cycle %d primary send failed and buffer policy rejected; discarding file: %s",
                      cycle, file);
  }
  if (cfg.Debug == 1) {
    // A failed rename leaves the file where it is; it is not worth a log line.
    (void)::rename(file.c_str(), (file + "sent").c_str());
    return;
  }
  if (Status removed = removeFile(file); !removed.ok()) {
    env.logger.Printf("warning: cycle %d failed to remove temporal source %s: %v", cycle, file,
                      removed.error());
  }
}

Status bufferSecondaryCopy(const DeliveryEnv& env, const std::string& file, int64_t cycle,
                           const transferEndpoint& secondary) {
  if (TrimSpace(secondary.temporal).empty()) return Error("secondary temporal is empty");
  if (Status made = MakeDirs(secondary.temporal, 0755); !made.ok()) {
    return Errorf("create secondary temporal %q: %w", secondary.temporal, made.error());
  }
  const std::string target = paths::Join({secondary.temporal, paths::Base(file)});
  if (Status copied = copyFileDurably(
          file, target,
          {"create secondary data file", "copy secondary data file to", "sync secondary data file"}); !copied.ok()) {
    return copied;
  }
  env.logger.Printf("cycle %d secondary always-mode baseline buffered copy created: %s", cycle,
                    target);
  return OkStatus();
}

void bufferSecondaryIfAllowed(const DeliveryEnv& env, const std::string& file, int64_t cycle,
                              const config::Config& cfg, const transferEndpoint& secondary) {
  if (!TrimSpace(secondary.temporal).empty()) (void)MakeDirs(secondary.temporal, 0755);
  if (bufferAllows(env, secondary.temporal, cfg, file)) {
    if (Status copied = bufferSecondaryCopy(env, file, cycle, secondary); !copied.ok()) {
      env.logger.Printf("warning: cycle %d secondary always-mode baseline copy failed: %v", cycle,
                        copied.error());
    }
    return;
  }
  env.logger.Printf("warning: cycle %d secondary send failed and buffer policy rejected; not buffering: %s",
                    cycle, file);
}

std::optional<int64_t> extractDataTimestamp(const std::string& name) {
  std::vector<std::string> fields = Split(name, ".");
  if (fields.size() != 3 || fields[2] != "data") return std::nullopt;
  auto timestamp = ParseInt(fields[1], 10);
  if (!timestamp.ok()) return std::nullopt;
  return *timestamp;
}

void resendBufferedDataFiles(const DeliveryEnv& env, int64_t cycle, const config::Config& cfg) {
  auto entries = listDirectory(cfg.Temporal);
  if (!entries.ok()) {
    env.logger.Printf("warning: cycle %d resend buffer skipped, cannot read temporal %s: %v", cycle,
                      cfg.Temporal, entries.error());
    return;
  }
  const SecondaryEndpoint secondary = secondaryEndpointFromConfig(cfg);
  const bool copyForSecondary = cfg.Secondary == config::SecondaryPolicy::kAlways && secondary.enabled &&
                                separateSecondaryBuffer(cfg, secondary.endpoint);
  int sent = 0;
  for (const pendingFile& file : pendingFiles(*entries, cfg.Temporal, agentPrefix(cfg))) {
    if (!shippable(file)) continue;
    PolicyOutcome outcome = sendWithSecondaryPolicy(env, file.path, cycle, cfg);
    if (!outcome.delivered) {
      env.logger.Printf("warning: cycle %d resend stopped on first failure after %d sent; file=%s",
                        cycle, sent, file.path);
      break;
    }
    if (copyForSecondary && !outcome.secondaryDelivered) {
      bufferSecondaryIfAllowed(env, file.path, cycle, cfg, secondary.endpoint);
    }
    if (Status removed = removeFile(file.path); !removed.ok()) {
      env.logger.Printf("warning: cycle %d resend copied but failed to remove %s: %v", cycle,
                        file.path, removed.error());
      break;
    }
    ++sent;
  }
  if (sent > 0) {
    env.logger.Printf("cycle %d resend summary: sent %d buffered data file(s)", cycle, sent);
  }
}

void resendBufferedSecondaryDataFiles(const DeliveryEnv& env, int64_t cycle,
                                      const config::Config& cfg) {
  const SecondaryEndpoint secondary = secondaryEndpointFromConfig(cfg);
  if (!secondary.enabled) return;
  const std::string& directory = secondary.endpoint.temporal;
  auto entries = listDirectory(directory);
  if (!entries.ok()) {
    env.logger.Printf("warning: cycle %d secondary resend skipped, cannot read temporal %s: %v",
                      cycle, directory, entries.error());
    return;
  }
  removeAbandonedCopies(directory);
  int sent = 0;
  for (const pendingFile& file : pendingFiles(*entries, directory, agentPrefix(cfg))) {
    if (!shippable(file)) continue;
    if (!sendEndpointOnce(env, file.path, cycle, secondary.endpoint)) {
      env.logger.Printf("warning: cycle %d secondary resend stopped on first failure after %d sent; file=%s",
                        cycle, sent, file.path);
      break;
    }
    if (Status removed = removeFile(file.path); !removed.ok()) {
      env.logger.Printf("warning: cycle %d secondary resend sent but failed to remove %s: %v", cycle,
                        file.path, removed.error());
      break;
    }
    ++sent;
  }
  if (sent > 0) {
    env.logger.Printf("cycle %d secondary resend summary: sent %d buffered data file(s)", cycle, sent);
  }
}

void deliverDataFile(const DeliveryEnv& env, int64_t cycle, const config::Config& cfg,
                     const std::string& file) {
  const SecondaryEndpoint secondary = secondaryEndpointFromConfig(cfg);
  const bool always = cfg.Secondary == config::SecondaryPolicy::kAlways;
  const bool separate = separateSecondaryBuffer(cfg, secondary.endpoint);
  if (always && secondary.enabled && separate) {
    if (Status made = MakeDirs(secondary.endpoint.temporal, 0755); !made.ok()) {
      env.logger.Printf("warning: cycle %d cannot create secondary temporal %s: %v", cycle,
                        secondary.endpoint.temporal, made.error());
    }
  }
  const PolicyOutcome outcome = sendWithSecondaryPolicy(env, file, cycle, cfg);
  // The secondary copy is taken before the primary file is disposed of.
  if (always && secondary.enabled && !outcome.secondaryDelivered && separate) {
    bufferSecondaryIfAllowed(env, file, cycle, cfg, secondary.endpoint);
  }
  finishPrimaryDataFile(env, file, outcome.delivered, cycle, cfg);
  if (cfg.XMLBuffer == 1) resendBufferedDataFiles(env, cycle, cfg);
  if (secondary.enabled && separate) {
    resendBufferedSecondaryDataFiles(env, cycle, cfg);
  }
}

}  // namespace kestrin::agent
