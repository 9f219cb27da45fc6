// ZIP archives made in memory by libarchive, an independent writer, for feeding
// the client's reader.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrin::corvelle::testing {

// `options` are libarchive writer options, for example "zip:compression=store".
inline std::string LibarchiveZip(const std::vector<std::pair<std::string, std::string>>& entries,
                                 const char* options = nullptr) {
  size_t room = 1 << 16;  // headers and the directory
  for (const auto& entry : entries) room += entry.first.size() * 2 + entry.second.size() + 1024;
  std::vector<char> buffer(room + room / 64);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (options != nullptr) archive_write_set_options(a, options);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

}  // namespace kestrin::corvelle::testing
