// Where the client's libcrypto finds the modules it loads at run time (the legacy
// provider, for keys encrypted with single DES).
//
// A libcrypto linked into the program looks for its modules in the directory it was
// built for, which a Mac that received only our package does not have. The package
// therefore ships the modules beside its programs: programs in <prefix>/bin, modules
// in <prefix>/lib/kestrin_agent/ossl-modules.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestrin::corvelle {

// The module directory of the package that holds the program at `executable`.
std::string PackagedModulesDirectory(std::string_view executable);

// The file name of the legacy provider module on this system.
std::string LegacyModuleFileName();

// The directory OpenSSL should load its modules from, or empty to leave OpenSSL's
// own choice. OPENSSL_MODULES (`modules_env`, null when unset) is the administrator's
// explicit choice and wins; otherwise the package's directory, when it holds the
// legacy module (`is_file` tells).
std::string ChooseModulesDirectory(const char* modules_env, std::string_view executable,
                                   const std::function<bool(const std::string&)>& is_file);

// Points OpenSSL at the package's module directory when ChooseModulesDirectory
// picks one. Call before the first provider is loaded.
void UsePackagedOpenSslModules();

}  // namespace kestrin::corvelle
