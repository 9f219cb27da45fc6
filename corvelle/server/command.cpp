#include "corvelle/server/command.h"

#include "common/format.h"

namespace kestrin::corvelle::server {

namespace {

Error Invalid(std::string message) { return Error(std::move(message), ErrorKind::kInvalidArgument); }

// A size is plain decimal digits (no sign, no blanks) that fits in 63 bits.
Result<int64_t> ParseSize(std::string_view text) {
  if (text.empty()) return Invalid(Sprintf("invalid size %q", text));
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Invalid(Sprintf("invalid size %q", text));
    int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) return Invalid(Sprintf("size %s out of range", text));
    value = value * 10 + digit;
  }
  return value;
}

// "<name>" followed by " SIZE <n>" at the end of the line.
Result<Command> ParseUpload(CommandType type, std::string_view rest, std::string_view line) {
  constexpr std::string_view kSizeMarker = "> SIZE ";
  size_t marker = rest.rfind(kSizeMarker);
  if (rest.empty() || rest.front() != '<' || marker == std::string_view::npos || marker == 0) {
    return Invalid(Sprintf("malformed command %q", line));
  }
  auto size = ParseSize(rest.substr(marker + kSizeMarker.size()));
  if (!size.ok()) return size.error();
  Command cmd;
  cmd.type = type;
  cmd.name = std::string(rest.substr(1, marker - 1));
  cmd.size = *size;
  return cmd;
}

// "<name>" and nothing after it.
Result<Command> ParseDownload(CommandType type, std::string_view rest, std::string_view line) {
  if (rest.size() < 2 || rest.front() != '<' || rest.back() != '>') {
    return Invalid(Sprintf("malformed command %q", line));
  }
  Command cmd;
  cmd.type = type;
  cmd.name = std::string(rest.substr(1, rest.size() - 2));
  return cmd;
}

bool Consume(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

Result<Command> ParseCommand(std::string_view line) {
  std::string_view rest = line;
  if (line == "QUIT") return Command{CommandType::kQuit, "", 0, ""};
  if (line == "ZRECV ERR") return Command{CommandType::kZRecvError, "", 0, ""};
  if (Consume(rest, "PASS ")) {
    if (rest.empty()) return Invalid("malformed command \"PASS \"");
    return Command{CommandType::kPass, "", 0, std::string(rest)};
  }
  if (Consume(rest, "SEND ")) return ParseUpload(CommandType::kSend, rest, line);
  if (Consume(rest, "ZSEND ")) return ParseUpload(CommandType::kZSend, rest, line);
  if (Consume(rest, "RECV ")) return ParseDownload(CommandType::kRecv, rest, line);
  if (Consume(rest, "ZRECV ")) return ParseDownload(CommandType::kZRecv, rest, line);
  // Only the start of an unknown line is echoed back: it may be binary garbage.
  constexpr size_t kEchoLimit = 64;
  std::string_view shown = line.substr(0, kEchoLimit);
  return Invalid(Sprintf("unknown command %q%s", shown, line.size() > kEchoLimit ? "..." : ""));
}

Status ValidateFileName(std::string_view name) {
  constexpr size_t kMaxNameBytes = 255;
  if (name.empty()) return Invalid("empty file name");
  if (name.size() > kMaxNameBytes) return Invalid(Sprintf("file name longer than %d bytes", kMaxNameBytes));
  if (name == "." || name.find("..") != std::string_view::npos) {
    return Invalid(Sprintf("file name %q must not contain \"..\"", name));
  }
  for (unsigned char c : name) {
    if (c == '/' || c == '\\') return Invalid(Sprintf("file name %q must not contain a path separator", name));
    if (c < 0x20 || c == 0x7f) return Invalid(Sprintf("file name %q contains a control character", name));
  }
  if (name.substr(0, kTempPrefix.size()) == kTempPrefix) {
    return Invalid(Sprintf("file name %q is reserved", name));
  }
  return OkStatus();
}

}  // namespace kestrin::corvelle::server
