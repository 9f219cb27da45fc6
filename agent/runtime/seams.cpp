#include "agent/runtime/seams.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/format.h"
#include "common/process.h"
#include "common/strings.h"

namespace kestrin::agent {

Status osEnvManager::Setenv(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos ||
      name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
    return Errorf("setenv: %w", ErrnoError(EINVAL));
  }
  if (Status st = SetEnv(name, value); !st.ok()) return Errorf("setenv: %w", st.error());
  return OkStatus();
}

uid_t osUserSwitcher::CurrentEUID() { return ::geteuid(); }

uid_t osUserSwitcher::RealUID() { return ::getuid(); }

std::string osUserSwitcher::CurrentUsername() {
  uid_t uid = ::geteuid();
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      !TrimSpace(found->pw_name).empty()) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

Result<userLookupResult> osUserSwitcher::Lookup(const std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  do {
    rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  } while (rc == EINTR);
  if (rc != 0) return Errorf("user: lookup username %s: %w", name, ErrnoError(rc));
  if (found == nullptr) return ErrorfKind(ErrorKind::kNotFound, "user: unknown user %s", name);
  return userLookupResult{found->pw_uid, found->pw_name, found->pw_gid,
                          supplementaryGroups(found->pw_name, found->pw_gid)};
}

Status osUserSwitcher::SetEUID(uid_t uid) {
  if (::seteuid(uid) != 0) return Errorf("seteuid %d: %w", uid, ErrnoError(errno));
  return OkStatus();
}

loopClock::time_point realLoopTimer::Now() { return loopClock::now(); }

bool realLoopTimer::SleepFor(loopClock::duration d) {
  pauseInSlices(
      d, [] { return loopClock::now(); }, [](loopClock::duration slice) { std::this_thread::sleep_for(slice); });
  return true;
}

}  // namespace kestrin::agent
