#include "agent/managed/collections.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <unordered_set>

#include "agent/delivery/guarded_files.h"
#include "agent/managed/file_ops.h"
#include "agent/managed/home_agents.h"
#include "agent/managed/names.h"
#include "agent/managed/remote_files.h"
#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace kestrin::agent::managed {

namespace {

constexpr char kMD5Suffix[] = ".md5";

std::string collectionsRoot(const config::Config& cfg) {
  return paths::Join({paths::Dir(cfg.ConfPath), "collections"});
}

std::string stagingPrefix(const std::string& name) { return "." + name + ".tmp-"; }

// Removes a file (never following a link); a missing one is fine.
Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return OkStatus();
}

std::string modeString(mode_t mode) {
  char type = '-';
  if (S_ISDIR(mode)) type = 'd';
  if (S_ISLNK(mode)) type = 'L';
  if (S_ISCHR(mode)) type = 'c';
  if (S_ISBLK(mode)) type = 'D';
  if (S_ISFIFO(mode)) type = 'p';
  if (S_ISSOCK(mode)) type = 'S';
  std::string text(1, type);
  static constexpr char kBits[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) text += (mode & (0400 >> i)) != 0 ? kBits[i] : '-';
  return text;
}

}  // namespace

Result<std::string> fetchRemoteCollectionMD5(const ManagedEnv& env, const std::string& name, int64_t cycle,
                                             const config::Config& cfg) {
  return fetchServerFile(env, cfg, "collections", cfg.ServerPathMD5, {"md5"}, name + kMD5Suffix, cycle,
                         kMaxRemoteChecksumBytes);
}

Result<std::string> fetchRemoteCollectionZip(const ManagedEnv& env, const std::string& name, int64_t cycle,
                                             const config::Config& cfg, const UnzipLimits& limits) {
  return fetchServerFile(env, cfg, "collections", cfg.ServerPathZip, {"collections"}, name + ".zip", cycle,
                         maxArchiveBytes(limits));
}

void processCollections(const ManagedEnv& env, int64_t cycle, const config::Config& cfg,
                        const UnzipLimits& limits) {
  const std::vector<std::string> names = normalizedCollectionRefs(cfg.FileCollections);
  const std::string root = collectionsRoot(cfg);
  if (Status made = MakeDirs(root, 0755); !made.ok()) {
    env.logger().Printf("warning: cycle %d collections skipped, cannot create root %q: %v", cycle, root, made.error());
    return;
  }
  // The other agents of the home install into the same root: what they list stays.
  auto others = listedByOtherAgents(cfg, env.mainConfigName, "file_collection");
  if (others.ok()) {
    std::vector<std::string> keep = names;
    keep.insert(keep.end(), others->begin(), others->end());
    cleanupStaleCollections(env, root, keep, cycle);
  } else {
    env.logger().Printf("warning: cycle %d collections stale cleanup skipped, cannot read what other agents list: %v",
                        cycle, others.error());
  }
  for (const std::string& name : names) {
    if (!isSafeCollectionName(name)) {
      env.logger().Printf("warning: cycle %d collection %q skipped: unsafe collection name", cycle, name);
      continue;
    }
    if (Status st = syncCollection(env, root, name, cycle, cfg, limits); !st.ok()) {
      env.logger().Printf("warning: cycle %d collection %q sync failed: %v", cycle, name, st.error());
    }
  }
}

void cleanupStaleCollections(const ManagedEnv& env, const std::string& root, const std::vector<std::string>& keep,
                             int64_t cycle) {
  std::unordered_set<std::string> kept;
  for (const std::string& name : keep) {
    if (isSafeCollectionName(name)) kept.insert(name);
  }
  auto names = listDirectory(root);
  if (!names.ok()) {
    env.logger().Printf("warning: cycle %d collections stale cleanup skipped, cannot read %q: %v", cycle, root,
                        names.error());
    return;
  }
  for (const std::string& name : *names) {
    if (HasPrefix(name, ".")) continue;
    const std::string path = paths::Join({root, name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string md5Path;
    if (S_ISDIR(st.st_mode)) {
      if (kept.count(name) != 0) continue;
      if (Status removed = removeAll(path); !removed.ok()) {
        env.logger().Printf("warning: cycle %d stale collection dir cleanup failed (%s): %v", cycle, name,
                            removed.error());
      }
      md5Path = path + kMD5Suffix;
    } else {
      if (!HasSuffix(name, kMD5Suffix)) continue;
      if (kept.count(name.substr(0, name.size() - 4)) != 0) continue;
      md5Path = path;
    }
    if (Status removed = removeFile(md5Path); !removed.ok()) {
      env.logger().Printf("warning: cycle %d stale collection md5 cleanup failed (%s): %v", cycle, name,
                          removed.error());
    }
  }
}

Status syncCollection(const ManagedEnv& env, const std::string& root, const std::string& name, int64_t cycle,
                      const config::Config& cfg, const UnzipLimits& limits) {
  auto fetched = fetchRemoteCollectionMD5(env, name, cycle, cfg);
  if (!fetched.ok()) return remoteFetchError(fetched.error(), "collection md5", name + kMD5Suffix);
  const std::string remote(TrimSpace(*fetched));
  if (remote.empty()) return Errorf("remote collection md5 %q is empty", name);

  const std::string dir = paths::Join({root, name});
  const std::string md5Path = dir + kMD5Suffix;
  auto local = readFileNoSymlink(md5Path);
  struct stat st {};
  if (local.ok() && TrimSpace(*local) == remote && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return OkStatus();
  }

  auto zip = fetchRemoteCollectionZip(env, name, cycle, cfg, limits);
  if (!zip.ok()) return remoteFetchError(zip.error(), "collection zip", name + ".zip");

  removeAbandonedWorkDirs(root, stagingPrefix(name), std::chrono::minutes(1));
  auto staging = WorkDir::Create(root, stagingPrefix(name));
  if (!staging.ok()) return Errorf("create staging dir: %w", staging.error());
  if (Status st = unzipCollectionBytes(*zip, staging->path(), limits); !st.ok()) {
    return Errorf("unpack zip: %w", st.error());
  }
  // The staging directory was private while it filled; installed, it is an ordinary one.
  if (::fchmod(staging->fd(), 0755) != 0) {
    return Errorf("activate collection dir %q: %w", dir, PathError("chmod", staging->path(), errno));
  }
  if (Status st = removeAll(dir); !st.ok()) return Errorf("cleanup previous collection dir %q: %w", dir, st.error());
  if (::rename(staging->path().c_str(), dir.c_str()) != 0) {
    return Errorf("activate collection dir %q: %w", dir, PathError("rename", staging->path(), errno));
  }
  if (Status st = atomicWriteFileNoSymlink(md5Path, remote, 0644); !st.ok()) {
    env.logger().Printf("warning: cycle %d collection %q md5 write diagnostics: target=%q (%s) dir=%q (%s) root=%q (%s)",
                        cycle, name, md5Path, describePathState(md5Path), paths::Dir(md5Path),
                        describePathState(paths::Dir(md5Path)), root, describePathState(root));
    return Errorf("write local collection md5 %q: %w", md5Path, st.error());
  }
  return OkStatus();
}

std::string describePathState(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "missing";
    return "lstat_error=" + PathError("lstat", path, errno).message();
  }
  std::string text = "mode=" + modeString(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return text + ",symlink_target_error=" + PathError("readlink", path, errno).message();
    target.resize(static_cast<size_t>(n));
    text += ",symlink_target=" + target;
  }
  return text;
}

}  // namespace kestrin::agent::managed
