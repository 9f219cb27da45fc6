// Buffered reader of reply lines over a connection.
#pragma once

#include <cstddef>
#include <string>

#include "corvelle/client/connection.h"

namespace kestrin::corvelle {

class LineReader {
 public:
  LineReader(Connection* conn, size_t buffer_size, size_t max_line);

  // Reads up to and including the first line feed. A partial line that was read
  // before a time-out stays buffered for the next call. On kEndOfStream `line` holds
  // the bytes that arrived without a line feed (maybe none). A line longer than
  // `max_line` fails with kError.
  IoResult ReadLine(std::string* line);

  // Moves up to `size` already buffered bytes into `out`; returns how many.
  size_t TakeBuffered(char* out, size_t size);
  size_t Buffered() const { return buffer_.size() - start_; }

 private:
  Connection* conn_;
  size_t buffer_size_;
  size_t max_line_;
  std::string buffer_;
  size_t start_ = 0;    // first unread byte in buffer_
  size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
};

}  // namespace kestrin::corvelle
