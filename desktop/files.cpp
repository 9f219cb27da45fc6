#include "desktop/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/unique_fd.h"

namespace kestrin::desktop {

bool OsFiles::Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> OsFiles::Read(const std::string& path) {
  auto content = ReadFile(path);
  if (!content.ok()) return std::nullopt;
  return std::move(content).value();
}

bool OsFiles::CreatePrivate(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  // The umask may have taken bits away; the copy is private either way.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && WriteAll(fd.get(), data).ok();
  ok = ::close(fd.Release()) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

void OsFiles::MakePrivateDirs(const std::string& dir) { (void)MakeDirs(dir, 0700); }

void OsFiles::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path.c_str());
}

}  // namespace kestrin::desktop
