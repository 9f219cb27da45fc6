// Reads a configuration file line by line with a hard limit on the line length,
// so a file without newlines (or a device) can never grow one line without bound.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "common/error.h"

namespace kestrin::agent::config {

class LineReader {
 public:
  // Opens `path` for reading; the error is the errno error of fopen.
  static kestrin::Result<LineReader> Open(const std::string& path);

  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  LineReader(const LineReader&) = delete;
  ~LineReader();

  // The next line without its newline (and without a carriage return before it).
  // False at the end of the file or after an error; error() tells which.
  bool Next(std::string& line);
  const std::optional<kestrin::Error>& error() const { return error_; }
  // Number of the line last returned, counting from 1.
  int64_t line_number() const { return line_number_; }

 private:
  LineReader(FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  bool Fill();
  bool TooLong();

  FILE* file_;
  std::string path_;
  std::string buffer_;
  size_t pos_ = 0;
  bool eof_ = false;
  int64_t line_number_ = 0;
  std::optional<kestrin::Error> error_;
};

}  // namespace kestrin::agent::config
