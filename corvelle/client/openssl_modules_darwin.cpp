// macOS: OpenSSL's module suffix.
#include <string>

#include "corvelle/client/openssl_modules.h"

namespace kestrin::corvelle {

std::string LegacyModuleFileName() { return "legacy.dylib"; }

}  // namespace kestrin::corvelle
