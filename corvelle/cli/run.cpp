#include "corvelle/cli/parser.h"
#include "corvelle/client/client.h"

namespace kestrin::corvelle {

int Run(const std::vector<std::string>& args) {
  auto parsed = flags::New().Parse(args);
  if (!parsed.ok()) {
    Logger().Error("Failed to parse arguments: %v", parsed.error());
    return 1;
  }
  const Config& config = *parsed;
  const Logger& log = config.Logger;
  auto client = New(config);

  if (Status st = client->Connect(); !st.ok()) {
    log.Fatal("Cannot connect to %s on port %d: %v", config.Address, config.Port, st.error());
  }
  if (Status st = client->Authenticate(); !st.ok()) {
    log.Error("%s", st.error().message());
    return 1;
  }

  bool failed = false;
  auto report = [&](const Status& st) {
    if (st.ok()) return;
    log.Error("%s", st.error().message());
    failed = true;
  };
  if (config.Receive) {
    for (const std::string& name : config.Files) {
      report(config.Compress ? client->RecvFileCompressed(name) : client->RecvFile(name));
    }
  } else {
    for (const std::string& path : config.Files) {
      if (DoesNotExist(path)) log.Fatal("File '%s' does not exist", path);
    }
    for (const std::string& path : config.Files) {
      report(config.Compress ? client->SendFileCompressed(path) : client->SendFile(path));
    }
  }
  client->Quit();
  return failed ? 1 : 0;
}

}  // namespace kestrin::corvelle
