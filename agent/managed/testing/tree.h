// What a directory holds, for the tests: every path below it.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/managed/file_ops.h"

namespace kestrin::agent::managed::testing {

// Every path below `dir` (relative), with "/" after directories and "@" after links.
inline void listTree(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
  std::vector<std::string> names = listDirectory(dir).value_or({});
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    ::lstat(path.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out.push_back(prefix + n + "@");
    } else if (S_ISDIR(st.st_mode)) {
      out.push_back(prefix + n + "/");
      listTree(path, prefix + n + "/", out);
    } else {
      out.push_back(prefix + n);
    }
  }
}

inline std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  listTree(dir, "", out);
  return out;
}

}  // namespace kestrin::agent::managed::testing
