#include <openssl/evp.h>

#include <string>

#include "common/digest.h"
#include "corvelle/client/client.h"

namespace kestrin::corvelle {

std::string calculateMD5(std::string_view password) {
  unsigned char first[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(password.data(), password.size(), first, &length, EVP_md5(), nullptr);
  return Md5Hex(std::string_view(reinterpret_cast<const char*>(first), length));
}

}  // namespace kestrin::corvelle
