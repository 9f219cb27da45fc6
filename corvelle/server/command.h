// Command lines a client sends to the receiver, and the rules for the file names
// they carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrin::corvelle::server {

enum class CommandType {
  kPass,       // PASS <hex digest>
  kSend,       // SEND <name> SIZE <n>
  kZSend,      // ZSEND <name> SIZE <n>
  kRecv,       // RECV <name>
  kZRecv,      // ZRECV <name>
  kZRecvError, // ZRECV ERR: the client could not unpack what it got; no reply is due
  kQuit,       // QUIT
};

struct Command {
  CommandType type = CommandType::kQuit;
  std::string name;      // file name between the angle brackets (SEND, ZSEND, RECV, ZRECV)
  int64_t size = 0;      // announced size (SEND, ZSEND)
  std::string argument;  // the digest of PASS
};

// Parses one command line (the line feed already removed). Angle brackets are part of
// the syntax; the name between them may itself contain any character, so the size part
// of SEND and ZSEND is taken from the end of the line. Errors are kInvalidArgument.
Result<Command> ParseCommand(std::string_view line);

// Prefix of the receiver's own temporary files in the storage directory; names with it
// are never served or accepted, so half-written files cannot be reached by name.
inline constexpr std::string_view kTempPrefix = ".corvelle-";

// A stored file is named by one plain path element: not empty, at most 255 bytes, no
// '/' or '\\', no "..", no control characters, not "." and not a temporary name.
// Errors are kInvalidArgument.
Status ValidateFileName(std::string_view name);

}  // namespace kestrin::corvelle::server
