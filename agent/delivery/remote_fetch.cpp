#include "agent/delivery/remote_fetch.h"

#include <chrono>

#include "agent/delivery/endpoint.h"
#include "agent/delivery/guarded_files.h"
#include "agent/delivery/work_dir.h"
#include "agent/process/companion_program.h"
#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/strings.h"

namespace kestrin::agent {

namespace {

constexpr int64_t kDefaultTimeoutSec = 30;

constexpr char kFetchDirPrefix[] = ".corvelle-fetch-";

// Fetch directories no attempt holds once they are this old are leftovers of a
// process that died during a fetch.
constexpr std::chrono::seconds kAbandonedFetchDirAge{5};

void appendUnique(std::vector<std::string>& list, std::string candidate) {
  if (TrimSpace(candidate).empty()) return;
  for (const std::string& existing : list) {
    if (existing == candidate) return;
  }
  list.push_back(std::move(candidate));
}

std::vector<std::string> directoriesOf(const std::string& subdirectory,
                                       const std::vector<std::string>& extras) {
  std::vector<std::string> dirs{subdirectory};
  dirs.insert(dirs.end(), extras.begin(), extras.end());
  return dirs;
}

}  // namespace

std::string stagingDirectory(const config::Config& cfg) {
  std::string base(TrimSpace(cfg.Temporal));
  if (base.empty()) {
    base = LookupEnv("TMPDIR").value_or("");
  }
  if (base.empty()) base = "/tmp";
  return base;
}

const Error& remoteFileNotFound() {
  static const Error* const kNotFound = new Error("remote file not found", ErrorKind::kNotFound);
  return *kNotFound;
}

std::vector<std::string> commandRemoteCandidates(const std::string& base,
                                                 const std::string& subdirectory,
                                                 const std::vector<std::string>& extras,
                                                 const std::string& name) {
  std::vector<std::string> candidates;
  for (const std::string& raw : directoriesOf(subdirectory, extras)) {
    const std::string d(TrimSpace(raw));
    if (d.empty()) {
      appendUnique(candidates, paths::Join({base, name}));
    } else if (HasPrefix(d, "/")) {
      appendUnique(candidates, paths::Join({d, name}));
    } else {
      appendUnique(candidates, paths::Join({base, d, name}));
    }
  }
  return candidates;
}

std::vector<std::string> corvelleRemoteCandidates(const std::string& base,
                                                  const std::string& subdirectory,
                                                  const std::vector<std::string>& extras,
                                                  const std::string& name) {
  const bool haveBase = !TrimSpace(base).empty();
  std::vector<std::string> candidates;
  appendUnique(candidates, name);
  if (haveBase) appendUnique(candidates, paths::Join({base, name}));
  for (const std::string& raw : directoriesOf(subdirectory, extras)) {
    const std::string d(TrimSpace(raw));
    if (d.empty()) {
      appendUnique(candidates, name);
      if (haveBase) appendUnique(candidates, paths::Join({base, name}));
    } else if (HasPrefix(d, "/")) {
      appendUnique(candidates, paths::Join({d, name}));
    } else {
      appendUnique(candidates, paths::Join({d, name}));
      if (haveBase) appendUnique(candidates, paths::Join({base, d, name}));
    }
  }
  return candidates;
}

bool isCorvelleNotFoundOutput(const std::string& output) {
  const std::string text = ToLower(TrimSpace(output));
  if (text.empty()) return false;
  for (std::string_view phrase : {"no such file", "not found", "does not exist", "doesn't exist",
                                  "cannot stat", "failed to get", "error opening"}) {
    if (Contains(text, phrase)) return true;
  }
  return false;
}

Result<CorvelleFetch> fetchRemoteViaCorvelle(const DeliveryEnv& env, const std::string& candidate,
                                             const config::Config& cfg, size_t maxBytes) {
  const std::string base = stagingDirectory(cfg);
  if (Status made = MakeDirs(base, 0755); !made.ok()) {
    return Errorf("create temporal dir %q: %w", base, made.error());
  }
  removeAbandonedWorkDirs(base, kFetchDirPrefix, kAbandonedFetchDirAge);
  // Locked while the attempt runs and removed when it ends, whatever the outcome.
  auto fetchDir = WorkDir::Create(base, kFetchDirPrefix);
  if (!fetchDir.ok()) return Errorf("create corvelle fetch dir: %w", fetchDir.error());
  const std::string& workDir = fetchDir->path();

  const int64_t timeoutSec = cfg.TransferTO < 1 ? kDefaultTimeoutSec : cfg.TransferTO;
  ProcessSpec spec;
  spec.program = companionProgram("corvelle_client");
  spec.dir = workDir;
  spec.args = {"-v", "-g", "-a", cfg.ServerIP, "-p", std::to_string(cfg.ServerPort)};
  for (std::string& a : corvelleArgs(cfg.ServerOpts, cfg.ServerTLS, cfg.ServerPwd)) {
    spec.args.push_back(std::move(a));
  }
  spec.args.push_back(candidate);
  spec.capture = ProcessSpec::Capture::kCombined;
  spec.timeout = std::chrono::seconds(timeoutSec);
  spec.new_process_group = true;

  auto run = env.commands().Run(spec);
  if (!run.ok()) return Errorf("command failed: %w output=%s", run.error(), "");
  if (run->outcome == ProcessResult::Outcome::kTimedOut) {
    return Errorf("timed out after %ds while fetching %q", timeoutSec, candidate);
  }
  if (!run->Success()) {
    if (isCorvelleNotFoundOutput(run->output)) return CorvelleFetch{"", true};
    return Errorf("command failed: %w output=%s", Error(run->Describe()), TrimSpace(run->output));
  }
  const std::string received = paths::Join({workDir, paths::Base(candidate)});
  auto bytes = maxBytes > 0 ? readFileNoSymlink(received, maxBytes) : readFileNoSymlink(received);
  if (!bytes.ok()) {
    if (bytes.error().Is(ErrorKind::kNotFound)) {
      return Errorf("download succeeded but expected file %q was not found", paths::Base(candidate));
    }
    return Errorf("read downloaded file %q: %w", paths::Base(candidate), bytes.error());
  }
  return CorvelleFetch{std::move(*bytes), false};
}

Result<std::string> fetchRemoteFile(const DeliveryEnv& env, const config::Config& cfg,
                                    const FetchRequest& request) {
  switch (cfg.PrimaryMethod) {
    case config::TransferMethod::kLocal:
      for (const std::string& candidate : commandRemoteCandidates(
               cfg.ServerPath, request.subdirectory, request.extraDirectories, request.name)) {
        auto bytes = request.maxBytes > 0 ? readFileNoSymlink(candidate, request.maxBytes)
                                          : readFileNoSymlink(candidate);
        if (bytes.ok()) return bytes;
        if (bytes.error().Is(ErrorKind::kNotFound) && !isSymlinkPath(candidate)) continue;
        return Errorf("%s read local candidate %q: %w", request.label, candidate, bytes.error());
      }
      return Errorf("%w: %s", remoteFileNotFound(), request.name);
    case config::TransferMethod::kCorvelle:
      for (const std::string& candidate : corvelleRemoteCandidates(
               cfg.ServerPath, request.subdirectory, request.extraDirectories, request.name)) {
        auto fetched = fetchRemoteViaCorvelle(env, candidate, cfg, request.maxBytes);
        if (fetched.ok()) {
          if (fetched->notFound) continue;
          return std::move(fetched->bytes);
        }
        if (fetched.error().Is(FileTooLarge())) {
          return Errorf("%s corvelle fetch candidate %q: %w", request.label, candidate, fetched.error());
        }
        if (!request.quiet) {
          env.logger.Printf("warning: cycle %d %s corvelle fetch candidate %q failed: %v", request.cycle,
                            request.label, candidate, fetched.error());
        }
      }
      return Errorf("%w: %s", remoteFileNotFound(), request.name);
    case config::TransferMethod::kFTP:
    case config::TransferMethod::kSSH:
    case config::TransferMethod::kUnsupported:
      break;
  }
  return Errorf("%s transfer_mode=%q unsupported for remote fetch", request.label, cfg.TransferMode);
}

}  // namespace kestrin::agent
