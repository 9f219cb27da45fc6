#include <string>

#include "common/digest.h"
#include "corvelle/client/client.h"

namespace kestrin::corvelle {

std::string calculateMD5(std::string_view password) { return DoubleMd5Hex(password); }

}  // namespace kestrin::corvelle
