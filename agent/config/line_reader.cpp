#include "agent/config/line_reader.h"

#include <cerrno>
#include <cstring>

#include "agent/config/config.h"
#include "common/format.h"

namespace kestrin::agent::config {

kestrin::Result<LineReader> LineReader::Open(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return kestrin::PathError("open", path, errno);
  return LineReader(f, path);
}

LineReader::LineReader(LineReader&& other) noexcept
    : file_(other.file_),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      eof_(other.eof_),
      line_number_(other.line_number_),
      error_(std::move(other.error_)) {
  other.file_ = nullptr;
}

LineReader::~LineReader() {
  if (file_ != nullptr) std::fclose(file_);
}

bool LineReader::Fill() {
  if (eof_ || error_) return false;
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[16384];
  errno = 0;
  size_t n = std::fread(chunk, 1, sizeof chunk, file_);
  if (n > 0) buffer_.append(chunk, n);
  if (n < sizeof chunk) {
    if (std::ferror(file_)) {
      error_ = kestrin::PathError("read", path_, errno != 0 ? errno : EIO);
      return false;
    }
    eof_ = true;
  }
  return n > 0;
}

bool LineReader::Next(std::string& line) {
  if (error_) return false;
  size_t searched = 0;  // bytes after pos_ already known to hold no newline
  for (;;) {
    size_t nl = buffer_.find('\n', pos_ + searched);
    if (nl != std::string::npos) {
      if (nl - pos_ + 1 > kMaxLineBytes) return TooLong();
      line.assign(buffer_, pos_, nl - pos_);
      pos_ = nl + 1;
      break;
    }
    searched = buffer_.size() - pos_;
    // Even a newline in the next byte would not fit any more.
    if (searched + 1 > kMaxLineBytes) return TooLong();
    if (!Fill()) {
      if (error_) return false;
      if (buffer_.size() == pos_) return false;  // clean end of file
      line.assign(buffer_, pos_, std::string::npos);
      pos_ = buffer_.size();
      break;
    }
  }
  ++line_number_;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool LineReader::TooLong() {
  error_ = kestrin::Errorf("line %d is too long (a line and its newline may hold at most %d bytes)",
                           line_number_ + 1, static_cast<int64_t>(kMaxLineBytes));
  return false;
}

}  // namespace kestrin::agent::config
