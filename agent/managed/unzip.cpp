#include "agent/managed/unzip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>
#include <vector>

#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace kestrin::agent::managed {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

uint64_t littleEndian(std::string_view bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The reader loads the whole central directory before it hands out the first entry,
// so its extent and entry count are checked from the end records first. The
// directory is taken to span from where the end records say it starts to the record
// that ends it, or its declared size, whichever is more. Archives without an end
// record are left to the reader to refuse.
Status checkCentralDirectory(std::string_view zip, const UnzipLimits& limits) {
  constexpr size_t kEndRecord = 22;
  constexpr size_t kMaxComment = 0xffff;
  constexpr size_t kZip64Locator = 20;
  constexpr size_t kZip64Record = 56;
  if (zip.size() < kEndRecord) return OkStatus();
  const size_t searchFrom = zip.size() - kEndRecord;
  const size_t searchTo = zip.size() > kEndRecord + kMaxComment ? zip.size() - kEndRecord - kMaxComment : 0;
  size_t at = std::string_view::npos;
  for (size_t i = searchFrom + 1; i-- > searchTo;) {
    if (zip.compare(i, 4, "PK\x05\x06") == 0) {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return OkStatus();
  uint64_t entries = littleEndian(zip, at + 10, 2);
  uint64_t size = littleEndian(zip, at + 12, 4);
  uint64_t start = littleEndian(zip, at + 16, 4);
  uint64_t end = at;
  if (at >= kZip64Locator && zip.compare(at - kZip64Locator, 4, "PK\x06\x07") == 0) {
    const uint64_t record = littleEndian(zip, at - kZip64Locator + 8, 8);
    if (record > at - kZip64Locator || at - kZip64Locator - record < kZip64Record ||
        zip.compare(record, 4, "PK\x06\x06") != 0) {
      return Error("read zip archive: damaged ZIP64 end record");
    }
    entries = littleEndian(zip, record + 32, 8);
    size = littleEndian(zip, record + 40, 8);
    start = littleEndian(zip, record + 48, 8);
    end = record;
  }
  const uint64_t span = std::max(size, start <= end ? end - start : 0);
  if (entries > limits.maxEntries) {
    return Errorf("zip archive has %d entries; at most %d are accepted", entries, limits.maxEntries);
  }
  if (span > limits.maxDirectoryBytes) {
    return Errorf("zip central directory of %d bytes exceeds the limit of %d bytes", span, limits.maxDirectoryBytes);
  }
  return OkStatus();
}

// The names unpacked so far, compared without regard to ASCII case since the file
// systems of Macs usually ignore it: a name may not come twice (unless both times as
// a directory), a file may not stand where a directory is, nor a directory below a file.
class entryNames {
 public:
  bool Add(const std::string& name, bool isDirectory) {
    const std::string folded = ToLower(name);
    std::vector<std::string> parents;
    for (size_t slash = folded.find('/'); slash != std::string::npos; slash = folded.find('/', slash + 1)) {
      parents.push_back(folded.substr(0, slash));
      if (files_.count(parents.back()) != 0) return false;
    }
    if (files_.count(folded) != 0 || (!isDirectory && directories_.count(folded) != 0)) return false;
    directories_.insert(parents.begin(), parents.end());
    (isDirectory ? directories_ : files_).insert(folded);
    return true;
  }

 private:
  std::unordered_set<std::string> files_;
  std::unordered_set<std::string> directories_;
};

// Opens (creating what is missing, mode 0755) the directories `parts` below `root`,
// never through a symbolic link.
Result<UniqueFd> openDirectories(int root, const std::string& target, const std::vector<std::string>& parts) {
  UniqueFd current(::dup(root));
  if (!current.valid()) return PathError("open", target, errno);
  std::string path = target;
  for (const std::string& part : parts) {
    path += "/" + part;
    int next = ::openat(current.get(), part.c_str(), kDirFlags);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
      next = ::openat(current.get(), part.c_str(), kDirFlags);
    }
    if (next < 0) return PathError("open", path, errno);
    current = UniqueFd(next);
  }
  return current;
}

class unpacker {
 public:
  unpacker(std::string_view zip, const std::string& target, const UnzipLimits& limits)
      : zip_(zip), target_(paths::Clean(target)), limits_(limits) {}

  Status Run() {
    if (Status st = checkCentralDirectory(zip_, limits_); !st.ok()) return st;
    root_ = UniqueFd(::open(target_.c_str(), kDirFlags));
    if (!root_.valid()) return PathError("open", target_, errno);
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    if (!reader) return Error("read zip archive: out of memory");
    archive* a = reader.get();
    // The seekable reader takes names, types and modes from the central directory,
    // as other ZIP readers do.
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_memory(a, zip_.data(), zip_.size()) != ARCHIVE_OK) {
      return Errorf("read zip archive: %s", archiveError(a));
    }
    uint64_t count = 0;
    for (;;) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) return OkStatus();
      // A warning is about the name's character set; the name is used as it is.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Errorf("read zip archive: %s", archiveError(a));
      if (++count > limits_.maxEntries) {
        return Errorf("zip archive has more than %d entries", limits_.maxEntries);
      }
      if (Status st = Entry(a, entry); !st.ok()) return st;
    }
  }

 private:
  Status Entry(archive* a, archive_entry* entry) {
    const char* rawName = archive_entry_pathname(entry);
    if (rawName == nullptr) rawName = archive_entry_pathname_utf8(entry);
    if (rawName == nullptr) return Error("zip entry without a readable name");
    const std::string raw = rawName;
    const std::string name = paths::Clean(raw);
    if (raw.empty() || name == ".") return OkStatus();
    // Backslashes separate directories in archives made on Windows. The reader turns
    // them into slashes; a name that still holds one would mean something else there
    // than here, and is refused like a climb out.
    if (HasPrefix(raw, "/") || HasPrefix(name, "..") || Contains(raw, "\\") ||
        !HasPrefix(paths::Join({target_, name}), target_ + "/")) {
      return Errorf("unsafe zip entry %q", raw);
    }
    std::vector<std::string> parts = Split(name, "/");
    if (name.size() > limits_.maxNameBytes || parts.size() > limits_.maxDepth) {
      return Errorf("zip entry name %q is too long", raw);
    }
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) return Errorf("unsupported symlink zip entry %q", raw);
    const bool isDirectory = type == AE_IFDIR;
    if (!names_.Add(name, isDirectory)) return Errorf("zip entry %q collides with an earlier entry", raw);

    if (isDirectory) {
      auto dir = openDirectories(root_.get(), target_, parts);
      return dir.ok() ? OkStatus() : Status(dir.error());
    }
    const std::string base = parts.back();
    parts.pop_back();
    auto dir = openDirectories(root_.get(), target_, parts);
    if (!dir.ok()) return dir.error();
    const std::string path = paths::Join({target_, name});
    mode_t perm = archive_entry_perm(entry) & 0777;
    if (perm == 0) perm = 0644;
    // The file is new: nothing of the same name may be there, a link least of all.
    UniqueFd out(::openat(dir->get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (!out.valid()) return PathError("open", path, errno);
    std::vector<char> buf(kChunk);
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      // Warnings (a CRC mismatch among them) mean the content cannot be trusted.
      if (n < 0) return Errorf("read zip entry %q: %s", raw, archiveError(a));
      expanded_ += static_cast<uint64_t>(n);
      if (expanded_ > limits_.maxExpandedBytes) {
        return Errorf("zip archive expands to more than %d bytes", limits_.maxExpandedBytes);
      }
      if (expanded_ > limits_.ratioFloorBytes && expanded_ > limits_.maxExpansionRatio * zip_.size()) {
        return Errorf("zip archive of %d bytes expands to more than %d times its size", zip_.size(),
                      limits_.maxExpansionRatio);
      }
      if (Status st = WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n))); !st.ok()) {
        return Errorf("write %s: %w", path, st.error());
      }
    }
    if (::close(out.Release()) != 0) return PathError("close", path, errno);
    return OkStatus();
  }

  std::string_view zip_;
  std::string target_;
  const UnzipLimits& limits_;
  UniqueFd root_;
  entryNames names_;
  uint64_t expanded_ = 0;
};

}  // namespace

Status unzipCollectionBytes(std::string_view archive, const std::string& target, const UnzipLimits& limits) {
  return unpacker(archive, target, limits).Run();
}

}  // namespace kestrin::agent::managed
