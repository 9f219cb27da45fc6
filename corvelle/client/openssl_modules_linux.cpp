// Linux: OpenSSL's module suffix.
#include <string>

#include "corvelle/client/openssl_modules.h"

namespace kestrin::corvelle {

std::string LegacyModuleFileName() { return "legacy.so"; }

}  // namespace kestrin::corvelle
