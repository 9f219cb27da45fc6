#include "corvelle/cli/parser.h"
#include "corvelle/client/client.h"

namespace kestrin::corvelle {

int Run(const std::vector<std::string>& args) {
  const ParseResult parsed = flags::New().Parse(args);
  switch (parsed.outcome) {
    case ParseResult::Outcome::kRun:
      break;
    case ParseResult::Outcome::kHelp:
      return 0;
    case ParseResult::Outcome::kRejected:
      Logger().Error("Failed to parse arguments: %s", parsed.message);
      return 1;
    case ParseResult::Outcome::kInvalid:
      parsed.logger.Error("%s", parsed.message);
      return 1;
  }
  const Config& config = parsed.config;
  const Logger& log = config.Logger;
  auto client = New(config);

  if (Status st = client->Connect(); !st.ok()) {
    log.Error("Cannot connect to %s on port %d: %v", config.Address, config.Port, st.error());
    return 1;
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
      if (DoesNotExist(path)) {
        log.Error("File '%s' does not exist", path);
        return 1;
      }
    }
    for (const std::string& path : config.Files) {
      report(config.Compress ? client->SendFileCompressed(path) : client->SendFile(path));
    }
  }
  client->Quit();
  return failed ? 1 : 0;
}

}  // namespace kestrin::corvelle
