#include "corvelle/client/line_reader.h"

#include <cstring>
#include <vector>

#include "common/format.h"

namespace kestrin::corvelle {

LineReader::LineReader(Connection* conn, size_t buffer_size, size_t max_line)
    : conn_(conn), buffer_size_(buffer_size), max_line_(max_line) {}

IoResult LineReader::ReadLine(std::string* line) {
  std::vector<char> chunk(buffer_size_);
  for (;;) {
    size_t pos = buffer_.find('\n', start_ + scanned_);
    if (pos != std::string::npos) {
      line->assign(buffer_, start_, pos + 1 - start_);
      start_ = pos + 1;
      scanned_ = 0;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      }
      return IoResult::Ok(line->size());
    }
    scanned_ = buffer_.size() - start_;
    if (scanned_ > max_line_) {
      return IoResult::Failed(Errorf("reply line longer than %d bytes", static_cast<int64_t>(max_line_)));
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    IoResult r = conn_->Read(chunk.data(), chunk.size());
    if (r.code == IoResult::Code::kOk && r.bytes > 0) {
      buffer_.append(chunk.data(), r.bytes);
      continue;
    }
    if (r.code == IoResult::Code::kEndOfStream || r.code == IoResult::Code::kOk) {
      line->assign(buffer_, start_);
      buffer_.clear();
      start_ = scanned_ = 0;
      return IoResult::EndOfStream();
    }
    return r;
  }
}

size_t LineReader::TakeBuffered(char* out, size_t size) {
  size_t n = std::min(size, Buffered());
  if (n == 0) return 0;
  std::memcpy(out, buffer_.data() + start_, n);
  start_ += n;
  if (scanned_ >= n) {
    scanned_ -= n;
  } else {
    scanned_ = 0;
  }
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scanned_ = 0;
  }
  return n;
}

}  // namespace kestrin::corvelle
