#include "corvelle/client/openssl_modules.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrin::corvelle {
namespace {

TEST(OpenSslModulesTest, PackageDirectoryWinsOnlyWhenItHoldsTheModuleAndNothingOverridesIt) {
  const std::string exe = "/usr/local/bin/corvelle_client";
  const std::string packaged = "/usr/local/lib/kestrin_agent/ossl-modules";
  const std::string module = packaged + "/" + LegacyModuleFileName();
  struct Case {
    const char* env;
    std::string executable;
    std::set<std::string> files;
    std::string want;
  } cases[] = {
      {nullptr, exe, {module}, packaged},
      {"", exe, {module}, packaged},                        // an empty variable counts as unset
      {nullptr, exe, {}, ""},                               // a build tree: OpenSSL's own directory
      {nullptr, exe, {packaged + "/legacy.txt"}, ""},       // something else there
      {"/opt/modules", exe, {module}, ""},                  // the administrator's choice stands
      {nullptr, "", {module}, ""},                          // own path unknown
      {nullptr, "/usr/local/bin/../bin/corvelle_client", {module}, packaged},
  };
  for (const auto& c : cases) {
    auto is_file = [&](const std::string& path) { return c.files.count(path) > 0; };
    EXPECT_EQ(ChooseModulesDirectory(c.env, c.executable, is_file), c.want)
        << (c.env ? c.env : "(unset)") << " " << c.executable;
  }
}

}  // namespace
}  // namespace kestrin::corvelle
