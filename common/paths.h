// Lexical path operations (no file-system access), with the semantics of Go's path/filepath.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::paths {

// Shortest equivalent path: collapses "//", ".", ".." lexically; "" -> ".".
std::string Clean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; all empty -> "".
std::string Join(std::initializer_list<std::string_view> parts);
std::string Join(const std::vector<std::string>& parts);
// Last element, trailing slashes removed; "" -> "."; "/" -> "/".
std::string Base(std::string_view path);
// All but the last element, cleaned; "file" -> ".".
std::string Dir(std::string_view path);
// Extension including the dot of the last element, or "".
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);

}  // namespace kestrin::paths
