// The names the server-managed features take from the configuration: collection
// names and command references. Each one becomes a file or directory name in the
// agent's home, so only plain names are ever used to build a path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::agent::managed {

// The values trimmed, in order, with blank ones and later duplicates dropped.
std::vector<std::string> normalizedCollectionRefs(const std::vector<std::string>& list);
std::vector<std::string> normalizedCommandRefs(const std::vector<std::string>& list);

// A name that stays one plain element inside its directory: not empty after
// trimming, not "." or "..", without "/", "\", ".." or a NUL byte, and its own last
// path element.
bool isSafeCollectionName(std::string_view name);
// Command references build the same kind of paths, so they follow the same rule.
inline bool isSafeCommandRef(std::string_view ref) { return isSafeCollectionName(ref); }

}  // namespace kestrin::agent::managed
