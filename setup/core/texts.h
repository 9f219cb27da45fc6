// The texts of the setup window in five languages, picked by the user's preferred
// languages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::setup {

class Texts {
 public:
  // `preferred_languages`: the user's language identifiers in the user's order
  // ("es-MX", "fr", "en-GB", ...).
  explicit Texts(std::vector<std::string> preferred_languages);

  // For each preferred language, the table named by the first two characters of
  // its identifier, if it exists and holds the key; then English; else the key itself.
  std::string text(std::string_view key) const;

  // The language codes with a table of their own.
  static std::vector<std::string> Languages();
  // The keys every table holds.
  static std::vector<std::string> Keys();
  // The text of one table; nothing when the table or the key is missing.
  static std::optional<std::string> Lookup(std::string_view language, std::string_view key);

 private:
  std::vector<std::string> preferred_;
};

}  // namespace kestrin::setup
