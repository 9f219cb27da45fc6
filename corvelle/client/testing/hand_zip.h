// One-entry ZIP archives put together field by field, for archives no writer makes:
// headers that announce other sizes than the data has.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace kestrin::corvelle::testing {

inline void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
inline void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xffff));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

inline std::string RawDeflate(const std::string& data, int level = 5) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// `content` deflated as entry "f", whose local header and central directory both
// announce `announced` bytes (with the true CRC-32). The local header carries the sizes
// (no data descriptor), so a reader knows the announced size before the data.
inline std::string ZipAnnouncing(const std::string& content, uint32_t announced) {
  const std::string data = RawDeflate(content);
  const uint32_t crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  auto fields = [&](std::string& s) {
    Put16(s, 20);  // version needed
    Put16(s, 0);   // flags
    Put16(s, 8);   // Deflate
    Put16(s, 0);   // time
    Put16(s, 0x21);  // date: 1980-01-01
    Put32(s, crc);
    Put32(s, static_cast<uint32_t>(data.size()));
    Put32(s, announced);
    Put16(s, 1);  // name length
    Put16(s, 0);  // extra length
  };
  std::string zip;
  Put32(zip, 0x04034b50);
  fields(zip);
  zip += "f" + data;
  const size_t central = zip.size();
  Put32(zip, 0x02014b50);
  Put16(zip, 20);  // made by
  fields(zip);
  Put16(zip, 0);  // comment
  Put16(zip, 0);  // disk
  Put16(zip, 0);  // internal attributes
  Put32(zip, 0);  // external attributes
  Put32(zip, 0);  // local header offset
  zip += "f";
  const size_t central_size = zip.size() - central;
  Put32(zip, 0x06054b50);
  Put16(zip, 0);
  Put16(zip, 0);
  Put16(zip, 1);
  Put16(zip, 1);
  Put32(zip, static_cast<uint32_t>(central_size));
  Put32(zip, static_cast<uint32_t>(central));
  Put16(zip, 0);
  return zip;
}

}  // namespace kestrin::corvelle::testing
