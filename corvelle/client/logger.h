// Console output of the transfer client: progress lines on standard output when
// verbose, error lines on standard error unless quiet.
#pragma once

#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

#include "common/format.h"

namespace kestrin::corvelle {

class Logger {
 public:
  explicit Logger(bool verbose = false, bool quiet = false, std::ostream* out = &std::cout,
                  std::ostream* err = &std::cerr)
      : verbose_(verbose), quiet_(quiet), out_(out), err_(err) {}

  // "[log] <message>" on standard output, only when verbose.
  template <typename... Args>
  void Info(CheckedFormat<Args...> format, const Args&... args) const {
    if (verbose_) WriteLine(*out_, "[log] ", Sprintf(format, args...));
  }

  // "[err] <message>" on standard error, unless quiet.
  template <typename... Args>
  void Error(CheckedFormat<Args...> format, const Args&... args) const {
    if (!quiet_) WriteLine(*err_, "[err] ", Sprintf(format, args...));
  }

  // Error, then the end of the process with exit status 1 (also when quiet).
  template <typename... Args>
  [[noreturn]] void Fatal(CheckedFormat<Args...> format, const Args&... args) const {
    Error(format, args...);
    Exit(1);
  }

  bool IsVerbose() const { return verbose_; }
  bool IsQuiet() const { return quiet_; }

 private:
  static void WriteLine(std::ostream& stream, std::string_view tag, const std::string& message);
  [[noreturn]] static void Exit(int status);

  bool verbose_;
  bool quiet_;
  std::ostream* out_;
  std::ostream* err_;
};

}  // namespace kestrin::corvelle
