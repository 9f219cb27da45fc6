// The receiver's log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS text".
// Connection events appear only in verbose mode; problems unless quiet. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/format.h"

namespace kestrin::corvelle::server {

class Log {
 public:
  // `write` receives each whole line, newline included; the default writes to stderr.
  explicit Log(bool verbose = false, bool quiet = false,
               std::function<void(std::string_view)> write = nullptr);

  bool verbose() const { return verbose_; }

  void Info(std::string_view message);
  void Warn(std::string_view message);
  template <typename... Args>
  void Infof(CheckedFormat<Args...> fmt, const Args&... args) {
    if (verbose_) Info(Sprintf(fmt, args...));
  }
  template <typename... Args>
  void Warnf(CheckedFormat<Args...> fmt, const Args&... args) {
    if (!quiet_) Warn(Sprintf(fmt, args...));
  }

 private:
  void Emit(std::string_view message);

  bool verbose_;
  bool quiet_;
  std::function<void(std::string_view)> write_;
  std::mutex mu_;
};

}  // namespace kestrin::corvelle::server
