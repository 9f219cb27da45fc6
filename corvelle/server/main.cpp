// corvelle_server: receives files into a storage directory and serves them back.
#include <csignal>
#include <iostream>

#include "common/sigpipe.h"
#include "corvelle/server/options.h"
#include "corvelle/server/server.h"

namespace {

kestrin::corvelle::server::Server* g_server = nullptr;

void OnStopSignal(int) {
  if (g_server != nullptr) g_server->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  kestrin::IgnoreSigpipe();
  using namespace kestrin::corvelle::server;
  Options options;
  switch (ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &options, std::cout, std::cerr)) {
    case ParseOutcome::kHelp:
      return 0;
    case ParseOutcome::kError:
      return 1;
    case ParseOutcome::kRun:
      break;
  }
  Log log(options.verbose, options.quiet);
  Server server(options.config, log);
  if (auto started = server.Start(); !started.ok()) {
    // Start-up failures are printed even in quiet mode: the server did not run.
    std::cerr << "corvelle-server: " << started.error().message() << "\n";
    return 1;
  }
  g_server = &server;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  auto served = server.Serve();
  g_server = nullptr;
  if (!served.ok()) {
    std::cerr << "corvelle-server: " << served.error().message() << "\n";
    return 1;
  }
  return 0;
}
