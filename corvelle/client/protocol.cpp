// Command lines, reply lines and raw data pieces of the session, each read or write
// attempt with its own deadline and the consecutive time-out rule.
#include <algorithm>
#include <vector>

#include "common/format.h"
#include "common/strings.h"
#include "corvelle/client/client.h"

namespace kestrin::corvelle {
namespace {

Error NotConnected() { return Error("not connected", ErrorKind::kUnavailable); }
Error Closed() { return Error("connection unexpectedly closed", ErrorKind::kUnavailable); }

}  // namespace

std::optional<Error> Client::countTimeout(int64_t* timeouts) const {
  if (++*timeouts <= config_.Retries) return std::nullopt;
  return ErrorfKind(ErrorKind::kTimeout, "connection timeout after %d retries", config_.Retries);
}

Status Client::SendCommand(std::string_view command) {
  if (!conn_) return NotConnected();
  if (!command.empty() && command.back() == '\n') return SendData(command);
  std::string line(command);
  line.push_back('\n');
  return SendData(line);
}

Status Client::SendData(std::string_view data) {
  if (!conn_) return NotConnected();
  return writeWithRetries(*conn_, data);
}

Status Client::writeWithRetries(Connection& conn, std::string_view data) {
  size_t sent = 0;
  int64_t timeouts = 0;
  const size_t block = static_cast<size_t>(block_size_);
  while (sent < data.size()) {
    size_t piece = std::min(block, data.size() - sent);
    conn.SetWriteDeadline(Clock::now() + timeout_);
    IoResult r = conn.Write(data.data() + sent, piece);
    sent += std::min(r.bytes, piece);
    switch (r.code) {
      case IoResult::Code::kTimeout:
        if (auto exhausted = countTimeout(&timeouts)) return *exhausted;
        continue;
      case IoResult::Code::kError:
        return Errorf("write error: %w", r.error.value_or(Error("unknown error")));
      case IoResult::Code::kEndOfStream:
        return Closed();
      case IoResult::Code::kOk:
        break;
    }
    if (r.bytes == 0) return Closed();
    timeouts = 0;
  }
  return OkStatus();
}

Result<std::string> Client::RecvCommand() {
  if (!conn_ || !reader_) return NotConnected();
  int64_t timeouts = 0;
  std::string line;
  for (;;) {
    conn_->SetReadDeadline(Clock::now() + timeout_);
    IoResult r = reader_->ReadLine(&line);
    switch (r.code) {
      case IoResult::Code::kOk:
        line.pop_back();  // exactly the one line feed; a carriage return stays
        return line;
      case IoResult::Code::kTimeout:
        if (auto exhausted = countTimeout(&timeouts)) return *exhausted;
        continue;
      case IoResult::Code::kEndOfStream:
        if (line.empty()) return Closed();
        return line;
      case IoResult::Code::kError:
        return Errorf("read error: %w", r.error.value_or(Error("unknown error")));
    }
  }
}

Result<std::string> Client::RecvData(int64_t max) {
  if (!conn_ || !reader_) return NotConnected();
  size_t want = static_cast<size_t>(std::clamp<int64_t>(max, 0, block_size_));
  std::string piece(want, '\0');
  if (want == 0) return Closed();
  // Bytes the line reader took in beyond the last reply belong to the data.
  if (size_t n = reader_->TakeBuffered(piece.data(), want); n > 0) {
    piece.resize(n);
    return piece;
  }
  int64_t timeouts = 0;
  for (;;) {
    conn_->SetReadDeadline(Clock::now() + timeout_);
    IoResult r = conn_->Read(piece.data(), want);
    switch (r.code) {
      case IoResult::Code::kOk:
        if (r.bytes == 0) return Closed();
        piece.resize(std::min(r.bytes, want));
        return piece;
      case IoResult::Code::kTimeout:
        if (auto exhausted = countTimeout(&timeouts)) return *exhausted;
        continue;
      case IoResult::Code::kEndOfStream:
        return Closed();
      case IoResult::Code::kError:
        return Errorf("read error: %w", r.error.value_or(Error("unknown error")));
    }
  }
}

Status Client::recvDataTo(int64_t size, const std::function<void(std::string_view)>& sink) {
  int64_t remaining = size;
  while (remaining > 0) {
    auto piece = RecvData(std::min(block_size_, remaining));
    if (!piece.ok()) return piece.error();
    remaining -= static_cast<int64_t>(piece->size());
    sink(*piece);
  }
  return OkStatus();
}

Result<std::string> Client::RecvDataBlock(int64_t size) {
  std::string data;
  if (size <= 0) return data;
  if (size > kMaxTransferSize) {
    return Errorf("announced size %d exceeds the limit of %d bytes", size, kMaxTransferSize);
  }
  // Room grows with what really arrives, so a false size cannot reserve much.
  data.reserve(static_cast<size_t>(std::min<int64_t>(size, 16 << 20)));
  Status st = recvDataTo(size, [&data](std::string_view piece) { data.append(piece); });
  if (!st.ok()) return st.error();
  return data;
}

Result<int64_t> parseAnnouncedSize(std::string_view text) {
  auto value = ParseInt(text, 10);
  if (!value.ok() || *value < 0) return Error(std::string(text), ErrorKind::kInvalidArgument);
  return *value;
}

}  // namespace kestrin::corvelle
