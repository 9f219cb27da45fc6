// Feeds arbitrary proxy responses to the CONNECT exchange, then the PEM reader and
// the key decryption with the same bytes.
#include <cstdint>
#include <string>

#include "corvelle/client/client.h"
#include "corvelle/client/pem.h"
#include "corvelle/client/ssl.h"
#include "corvelle/client/testing/fake_connection.h"

namespace {

class NoPrompt : public kestrin::corvelle::PasswordPrompt {
 public:
  kestrin::Result<std::string> Ask(const std::string&) override { return kestrin::Error("none"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto state = std::make_shared<kestrin::corvelle::testing::ScriptState>();
  state->max_read = 1 + data[0] % 128;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  state->reads.push_back(kestrin::corvelle::testing::Data(bytes));

  kestrin::corvelle::Config config;
  config.Address = "::1";
  config.ProxyAddr = "proxy";
  config.ProxyPort = 3128;
  config.ProxyUser = (data[0] & 1) ? "user" : "";
  kestrin::corvelle::Client client(config, std::make_unique<kestrin::corvelle::testing::ScriptedDialer>(state),
                                   std::make_unique<NoPrompt>());
  if (client.Connect().ok()) {
    (void)client.SendCommand("QUIT");
  }

  std::string_view rest = bytes;
  while (auto block = kestrin::corvelle::DecodePem(rest, &rest)) {
    (void)kestrin::corvelle::EncodePem(*block);
  }
  (void)kestrin::corvelle::decryptPEMKey(bytes, "password");
  return 0;
}
