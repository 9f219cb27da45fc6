#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/user_dirs.h"

namespace kestrin::desktop {
namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserDirsTest, TemporaryDirectoryPrefersTheUsersOwn) {
  struct Case {
    const char* tmpdir;
    const char* runtime;
    std::string want;
  };
  const Case cases[] = {
      {"/home/u/tmp/", "/run/user/1000", "/home/u/tmp/"},
      {nullptr, "/run/user/1000", "/run/user/1000"},
      {"", "/run/user/1000", "/run/user/1000"},
      {nullptr, nullptr, "/tmp"},
  };
  for (const Case& c : cases) {
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(UserTempDirectory(), c.want);
  }
  ScopedEnv tmpdir("TMPDIR", "/home/u/tmp/");
  EXPECT_EQ(WorkingCopyPath(), "/home/u/tmp/KestrinVQS/kestrin_agent.conf");
}

TEST(UserDirsTest, ResourcesSitBesideTheProgram) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string program(exe, static_cast<size_t>(n));
  EXPECT_EQ(ResourcePath("kestrinvqs_icon.png"), program.substr(0, program.rfind('/')) + "/kestrinvqs_icon.png");
}

}  // namespace
}  // namespace kestrin::desktop
