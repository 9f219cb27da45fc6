// One client connection: reads command lines, answers them, moves file data between
// the connection and the storage directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "corvelle/server/command.h"
#include "corvelle/server/log.h"
#include "corvelle/server/storage.h"
#include "corvelle/server/stream.h"

namespace kestrin::corvelle::server {

struct SessionSettings {
  // DoubleMd5Hex of the server password, the text a client sends with PASS; empty:
  // clients need not authenticate.
  std::string password_digest;
  // Largest announced size accepted, and largest content a compressed upload may unpack to.
  int64_t max_file_size = int64_t{2} << 30;
  // Readable once the server is stopping; -1: never. Work that reads no stream (the
  // unpacking of an archive) looks at it between pieces.
  int stop_fd = -1;
};

class Session {
 public:
  // `peer` names the client in log lines.
  Session(Stream& stream, Storage& storage, const SessionSettings& settings, Log& log, std::string peer);

  // Serves commands until QUIT or the end of the stream (success), or until a failure
  // that leaves the connection unusable: a time-out, a broken stream, a protocol
  // violation, a failed authentication. Refused transfers do not end the session.
  Status Run();

 private:
  Result<std::optional<std::string>> ReadLine();
  Status Reply(std::string_view line);
  // Reads exactly `size` bytes of file data and hands them to `sink`. A failing sink
  // does not stop the reading, so the connection stays in step with the client; its
  // first error is returned in `sink_error`.
  Status ReceiveData(int64_t size, const std::function<Status(std::string_view)>& sink,
                     std::optional<Error>* sink_error);
  Status SendFromFd(int fd, int64_t size);
  Status Dispatch(const Command& cmd);
  Status HandlePass(const Command& cmd);
  Status HandleUpload(const Command& cmd);
  Status HandleDownload(const Command& cmd);
  // Answers a refused transfer and keeps the session going.
  Status Refuse(std::string_view what, const Command& cmd, const Error& why);

  Stream& stream_;
  Storage& storage_;
  const SessionSettings& settings_;
  Log& log_;
  std::string peer_;
  std::string input_;  // bytes read but not yet consumed
  bool authenticated_ = false;
  std::string last_compressed_download_;
};

}  // namespace kestrin::corvelle::server
