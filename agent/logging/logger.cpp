#include "agent/logging/logger.h"

#include <unistd.h>

#include <ctime>

namespace kestrin::agent {

void StderrSink::Write(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void StreamSink::Write(std::string_view line) {
  MutexLock lock(mu_);
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

void MemorySink::Write(std::string_view line) {
  MutexLock lock(mu_);
  text_.append(line);
}

std::vector<std::string> MemorySink::Lines() const {
  MutexLock lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text_.size()) {
    size_t end = text_.find('\n', start);
    if (end == std::string::npos) end = text_.size();
    lines.emplace_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string MemorySink::Text() const {
  MutexLock lock(mu_);
  return text_;
}

bool MemorySink::Contains(std::string_view needle) const {
  MutexLock lock(mu_);
  return text_.find(needle) != std::string::npos;
}

Logger::Logger() : Logger(std::make_shared<StderrSink>()) {}

Logger::Logger(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)), now_(&Logger::LocalTimestamp) {}

void Logger::SetSink(std::shared_ptr<LogSink> sink) {
  MutexLock lock(mu_);
  sink_ = std::move(sink);
}

std::shared_ptr<LogSink> Logger::sink() const {
  MutexLock lock(mu_);
  return sink_;
}

void Logger::SetTimestampSource(std::function<std::string()> now) {
  MutexLock lock(mu_);
  now_ = std::move(now);
}

void Logger::Print(std::string_view message) {
  // Formatting and writing happen under one lock so lines never interleave
  // and never reach a sink that is being replaced.
  MutexLock lock(mu_);
  std::string line = now_();
  line.reserve(line.size() + message.size() + 2);
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  if (sink_) sink_->Write(line);
}

std::string Logger::LocalTimestamp() {
  time_t now = ::time(nullptr);
  struct tm tm_local;
  ::localtime_r(&now, &tm_local);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm_local);
  return buf;
}

}  // namespace kestrin::agent
