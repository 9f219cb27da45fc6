#include "agent/managed/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/delivery/guarded_files.h"
#include "common/files.h"
#include "common/format.h"

namespace kestrin::agent::managed {

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return PathError("open", path, errno);
  return entryNamesAt(dir.get(), path);
}

Result<FilePrefix> readFilePrefixNoSymlink(const std::string& path, size_t limit) {
  auto file = OpenRegularFile(path, O_RDONLY);
  if (!file.ok()) {
    if (isSymlinkPath(path)) return ErrorfKind(ErrorKind::kPermissionDenied, "path %q is a symlink", path);
    return file.error();
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return PathError("stat", path, errno);
  FilePrefix prefix;
  prefix.size = static_cast<uint64_t>(st.st_size);
  prefix.bytes.resize(std::min<uint64_t>(limit, prefix.size));
  size_t got = 0;
  while (got < prefix.bytes.size()) {
    const ssize_t n = ::read(file->get(), prefix.bytes.data() + got, prefix.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  prefix.bytes.resize(got);
  return prefix;
}

}  // namespace kestrin::agent::managed
