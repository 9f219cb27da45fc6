// Feeds arbitrary server bytes to a session: authentication, receives (plain and
// compressed) and sends, with the input split into reads, stalls and ends of stream.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvelle/client/client.h"
#include "corvelle/client/compression.h"
#include "corvelle/client/testing/fake_connection.h"

namespace {

using kestrin::corvelle::Client;
using kestrin::corvelle::Config;
using kestrin::corvelle::PasswordPrompt;
using kestrin::corvelle::testing::ScriptState;

class NoPrompt : public PasswordPrompt {
 public:
  kestrin::Result<std::string> Ask(const std::string&) override { return kestrin::Error("none"); }
};

// A private directory for the received files.
const std::string& WorkDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/corvelle-fuzz-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string plain = WorkDir() + "/plain.out";
  static const std::string zipped = WorkDir() + "/zipped.out";
  if (size < 2) return 0;
  auto state = std::make_shared<ScriptState>();
  state->max_read = 1 + data[0] % 64;
  // Control byte 0xff marks a stall and 0xfe the end of the stream; all else is data.
  std::string chunk;
  for (size_t i = 2; i < size; ++i) {
    uint8_t b = data[i];
    if (b == 0xff || b == 0xfe) {
      if (!chunk.empty()) state->reads.push_back(kestrin::corvelle::testing::Data(chunk));
      chunk.clear();
      state->reads.push_back(b == 0xff ? kestrin::corvelle::testing::Stall() : kestrin::corvelle::testing::Eof());
    } else {
      chunk.push_back(static_cast<char>(b));
    }
  }
  if (!chunk.empty()) state->reads.push_back(kestrin::corvelle::testing::Data(chunk));

  Config config;
  config.Password = (data[1] & 1) ? "pw" : "";
  config.Retries = 2;
  Client client(config, std::make_unique<kestrin::corvelle::testing::ScriptedDialer>(state),
                std::make_unique<NoPrompt>());
  if (!client.Connect().ok()) return 0;
  (void)client.Authenticate();
  (void)client.RecvFile(plain);
  (void)client.RecvFileCompressed(zipped);
  if (data[1] & 2) (void)client.SendFile(plain);
  if (data[1] & 4) (void)client.SendFileCompressed(zipped);
  client.Quit();
  ::unlink(plain.c_str());
  ::unlink(zipped.c_str());
  // The archive reader on its own, with the whole input.
  (void)kestrin::corvelle::UnzipFirstEntry(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
