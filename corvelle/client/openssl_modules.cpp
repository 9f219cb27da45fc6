#include "corvelle/client/openssl_modules.h"

#include <openssl/provider.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/paths.h"
#include "common/self_path.h"

namespace kestrin::corvelle {

std::string PackagedModulesDirectory(std::string_view executable) {
  return paths::Join({paths::Dir(paths::Dir(executable)), "lib", "kestrin_agent", "ossl-modules"});
}

std::string ChooseModulesDirectory(const char* modules_env, std::string_view executable,
                                   const std::function<bool(const std::string&)>& is_file) {
  if (modules_env != nullptr && *modules_env != '\0') return "";
  if (executable.empty()) return "";
  std::string dir = PackagedModulesDirectory(executable);
  return is_file(paths::Join({dir, LegacyModuleFileName()})) ? dir : "";
}

void UsePackagedOpenSslModules() {
  auto is_file = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  std::string dir = ChooseModulesDirectory(std::getenv("OPENSSL_MODULES"), ResolvedExecutablePath(), is_file);
  if (!dir.empty()) OSSL_PROVIDER_set_default_search_path(nullptr, dir.c_str());
}

}  // namespace kestrin::corvelle
