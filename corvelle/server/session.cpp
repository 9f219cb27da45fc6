#include "corvelle/server/session.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/digest.h"
#include "common/files.h"
#include "common/format.h"
#include "common/strings.h"
#include "corvelle/server/zip.h"

namespace kestrin::corvelle::server {

namespace {

// Command lines are short; anything longer is not our protocol.
constexpr size_t kMaxLineBytes = 4096;
constexpr size_t kDataChunk = 64 * 1024;

bool DigestMatches(std::string_view expected, std::string_view given) {
  std::string lowered = ToLower(given);
  return lowered.size() == expected.size() && CRYPTO_memcmp(lowered.data(), expected.data(), expected.size()) == 0;
}

// A refusal is one line whatever the error text holds: a stray line feed would put
// the client out of step with the conversation.
std::string ErrorReply(const Error& error) {
  std::string line = "ERR " + error.message();
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

Session::Session(Stream& stream, Storage& storage, const SessionSettings& settings, Log& log, std::string peer)
    : stream_(stream), storage_(storage), settings_(settings), log_(log), peer_(std::move(peer)) {}

Status Session::Run() {
  for (;;) {
    auto line = ReadLine();
    if (!line.ok()) return line.error();
    if (!line->has_value()) return OkStatus();  // the client hung up
    auto cmd = ParseCommand(**line);
    if (!cmd.ok()) {
      // Whatever follows a line we do not understand cannot be interpreted safely.
      (void)Reply(ErrorReply(cmd.error()));
      return cmd.error();
    }
    if (cmd->type == CommandType::kQuit) return OkStatus();
    if (auto s = Dispatch(*cmd); !s.ok()) return s;
  }
}

Status Session::Dispatch(const Command& cmd) {
  const bool needs_password = !settings_.password_digest.empty();
  if (cmd.type == CommandType::kPass) return HandlePass(cmd);
  if (needs_password && !authenticated_) {
    (void)Reply("ERR authentication required");
    return Error("command before authentication", ErrorKind::kPermissionDenied);
  }
  switch (cmd.type) {
    case CommandType::kSend:
    case CommandType::kZSend:
      return HandleUpload(cmd);
    case CommandType::kRecv:
    case CommandType::kZRecv:
      return HandleDownload(cmd);
    case CommandType::kZRecvError:
      // The client reports it could not unpack our archive; it expects no answer.
      log_.Warnf("%s: client could not unpack compressed file %q", peer_, last_compressed_download_);
      return OkStatus();
    case CommandType::kPass:
    case CommandType::kQuit:
      break;
  }
  return OkStatus();
}

Status Session::HandlePass(const Command& cmd) {
  if (settings_.password_digest.empty() || DigestMatches(settings_.password_digest, cmd.argument)) {
    authenticated_ = true;
    log_.Infof("%s: authenticated", peer_);
    return Reply("PASS OK");
  }
  // One wrong password ends the connection, so guesses cost a new connection each.
  (void)Reply("ERR authentication failed");
  return Error("authentication failed", ErrorKind::kPermissionDenied);
}

Status Session::Refuse(std::string_view what, const Command& cmd, const Error& why) {
  log_.Infof("%s: %s %q refused: %v", peer_, what, cmd.name, why);
  return Reply(ErrorReply(why));
}

Status Session::HandleUpload(const Command& cmd) {
  const bool compressed = cmd.type == CommandType::kZSend;
  const std::string ok_reply = compressed ? "ZSEND OK" : "SEND OK";
  const std::string_view what = compressed ? "ZSEND" : "SEND";
  if (cmd.size > settings_.max_file_size) {
    return Refuse(what, cmd, ErrorfKind(ErrorKind::kInvalidArgument, "size %d exceeds the limit of %d bytes",
                                        cmd.size, settings_.max_file_size));
  }
  auto upload = storage_.BeginUpload(cmd.name);
  if (!upload.ok()) return Refuse(what, cmd, upload.error());
  UniqueFd archive;
  if (compressed) {
    auto scratch = storage_.CreateScratch();
    if (!scratch.ok()) return Refuse(what, cmd, scratch.error());
    archive = std::move(*scratch);
  }
  if (auto s = Reply(ok_reply); !s.ok()) return s;

  std::optional<Error> failure;
  Upload& target = **upload;
  auto sink = [&](std::string_view data) -> Status {
    if (compressed) {
      if (auto s = WriteAll(archive.get(), data); !s.ok()) return Errorf("write archive: %w", s.error());
      return OkStatus();
    }
    return target.Write(data);
  };
  if (auto s = ReceiveData(cmd.size, sink, &failure); !s.ok()) {
    return Errorf("receive %q: %w", cmd.name, s.error());
  }
  if (!failure && compressed) {
    auto unpacked = ExtractFirstEntry(
        archive.get(), settings_.max_file_size, [&](std::string_view data) { return target.Write(data); },
        settings_.stop_fd);
    if (!unpacked.ok()) failure = Errorf("decompression error: %w", unpacked.error());
  }
  if (!failure) {
    if (auto s = target.Commit(); !s.ok()) failure = s.error();
  }
  if (failure) {
    upload->reset();  // the temporary file is gone before the client hears of the failure
    log_.Warnf("%s: %s %q failed: %v", peer_, what, cmd.name, *failure);
    Status replied = Reply(ErrorReply(*failure));
    if (failure->Is(ErrorKind::kCanceled)) return *failure;
    return replied;
  }
  log_.Infof("%s: received %s%q (%d bytes)", peer_, compressed ? "compressed " : "", cmd.name, cmd.size);
  return Reply(ok_reply);
}

Status Session::HandleDownload(const Command& cmd) {
  const bool compressed = cmd.type == CommandType::kZRecv;
  const std::string_view what = compressed ? "ZRECV" : "RECV";
  auto file = storage_.Open(cmd.name);
  if (!file.ok()) return Refuse(what, cmd, file.error());
  int source = file->fd.get();
  int64_t size = file->size;
  UniqueFd archive;
  if (compressed) {
    last_compressed_download_ = cmd.name;
    auto scratch = storage_.CreateScratch();
    if (!scratch.ok()) return Refuse(what, cmd, scratch.error());
    archive = std::move(*scratch);
    auto packed = WriteSingleEntryZip(source, ZipEntryInfo{cmd.name, file->modified, file->mode}, archive.get(),
                                      settings_.stop_fd);
    if (!packed.ok()) {
      Status replied = Refuse(what, cmd, packed.error());
      if (packed.error().Is(ErrorKind::kCanceled)) return packed.error();  // the server ends the connection
      return replied;
    }
    source = archive.get();
    size = *packed;
  }
  if (auto s = Reply(Sprintf("%s SIZE %d", what, size)); !s.ok()) return s;
  auto answer = ReadLine();
  if (!answer.ok()) return answer.error();
  if (!answer->has_value()) return OkStatus();
  if (**answer != Sprintf("%s OK", what)) {
    (void)Reply(Sprintf("ERR expected %s OK", what));
    return Errorf("%s %q: client answered %q instead of %s OK", what, cmd.name, **answer, what);
  }
  if (auto s = SendFromFd(source, size); !s.ok()) return Errorf("send %q: %w", cmd.name, s.error());
  log_.Infof("%s: sent %s%q (%d bytes)", peer_, compressed ? "compressed " : "", cmd.name, size);
  return OkStatus();
}

Result<std::optional<std::string>> Session::ReadLine() {
  char buffer[4096];
  for (;;) {
    size_t newline = input_.find('\n');
    if (newline != std::string::npos) {
      std::string line = input_.substr(0, newline);
      input_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();  // tolerate CRLF from hand-typed sessions
      return std::optional<std::string>(std::move(line));
    }
    if (input_.size() > kMaxLineBytes) {
      (void)Reply("ERR command line too long");
      return Error("command line too long", ErrorKind::kInvalidArgument);
    }
    auto n = stream_.Read(buffer, sizeof buffer);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      if (input_.empty()) return std::optional<std::string>();
      std::string last = std::move(input_);  // a last line without its line feed
      input_.clear();
      return std::optional<std::string>(std::move(last));
    }
    input_.append(buffer, *n);
  }
}

Status Session::Reply(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  return stream_.Write(text);
}

Status Session::ReceiveData(int64_t size, const std::function<Status(std::string_view)>& sink,
                            std::optional<Error>* sink_error) {
  auto deliver = [&](std::string_view data) {
    if (sink_error->has_value()) return;
    if (auto s = sink(data); !s.ok()) *sink_error = s.error();
  };
  int64_t remaining = size;
  // A client may have sent data right behind its command line.
  size_t buffered = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(input_.size())));
  if (buffered > 0) {
    deliver(std::string_view(input_).substr(0, buffered));
    input_.erase(0, buffered);
    remaining -= static_cast<int64_t>(buffered);
  }
  std::vector<char> chunk(kDataChunk);
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(chunk.size())));
    auto n = stream_.Read(chunk.data(), want);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      return Errorf("connection closed with %d of %d bytes missing", remaining, size);
    }
    deliver(std::string_view(chunk.data(), *n));
    remaining -= static_cast<int64_t>(*n);
  }
  return OkStatus();
}

Status Session::SendFromFd(int fd, int64_t size) {
  std::vector<char> chunk(kDataChunk);
  int64_t offset = 0;
  while (offset < size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(size - offset, static_cast<int64_t>(chunk.size())));
    ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read: %w", ErrnoError(errno));
    }
    // The announced size can no longer be kept; only closing tells the client.
    if (n == 0) return Errorf("file shrank to %d of %d bytes while being sent", offset, size);
    if (auto s = stream_.Write(std::string_view(chunk.data(), static_cast<size_t>(n))); !s.ok()) return s;
    offset += n;
  }
  return OkStatus();
}

}  // namespace kestrin::corvelle::server
