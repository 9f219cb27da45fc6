// Feeds arbitrary bytes as a ZSEND archive to the unpacker: it must refuse or unpack
// within its bound, never crash, and never hand out more than the bound.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "corvelle/server/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrin::corvelle::server;
  constexpr int64_t kLimit = 1 << 20;
  // One scratch file for all inputs: the unpacker reads archives from a seekable file.
  static FILE* scratch = std::tmpfile();
  if (scratch == nullptr) std::abort();
  const int fd = fileno(scratch);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  int64_t total = 0;
  (void)ExtractFirstEntry(fd, kLimit, [&](std::string_view piece) {
    total += static_cast<int64_t>(piece.size());
    if (total > kLimit) std::abort();
    return kestrin::OkStatus();
  });
  return 0;
}
