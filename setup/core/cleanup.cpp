#include "setup/core/cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace kestrin::setup {

namespace {

// Filled before the handler is installed; the handler only reads it.
char g_path[4096];

void RemoveAndDie(int signal_number) {
  ::unlink(g_path);  // async-signal-safe
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

void RemoveFileOnTerminationSignals(const std::string& path) {
  if (path.size() >= sizeof g_path) return;
  std::memcpy(g_path, path.c_str(), path.size() + 1);
  struct sigaction action {};
  action.sa_handler = RemoveAndDie;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

}  // namespace kestrin::setup
