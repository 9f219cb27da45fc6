#include "corvelle/server/log.h"

#include <unistd.h>

#include <ctime>

namespace kestrin::corvelle::server {

Log::Log(bool verbose, bool quiet, std::function<void(std::string_view)> write)
    : verbose_(verbose), quiet_(quiet), write_(std::move(write)) {
  if (!write_) {
    write_ = [](std::string_view line) {
      // One write per line keeps lines from different connections whole.
      while (!line.empty()) {
        ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n <= 0) return;
        line.remove_prefix(static_cast<size_t>(n));
      }
    };
  }
}

void Log::Info(std::string_view message) {
  if (verbose_) Emit(message);
}

void Log::Warn(std::string_view message) {
  if (!quiet_) Emit(message);
}

void Log::Emit(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  write_(line);
}

}  // namespace kestrin::corvelle::server
