// The settings form of the setup window: what the fields hold, which values are
// valid, and the two outputs the installer reads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::setup {

// The first line of the output when the user edited the whole configuration file.
inline constexpr std::string_view kFullConfMarker = "# kestrin-setup:full-conf";

// The values of the twelve input controls, as typed (not yet trimmed).
struct FormValues {
  std::string server;
  std::string group;
  bool remote = true;
  std::string name;
  std::string alias;
  std::string secondary;
  std::string interval;
  std::string groupPassword;
  std::string corvellePassword;
  bool ssl = false;
  bool xml = true;
  bool rmm = false;
};

// One agent configuration key and its value.
using Setting = std::pair<std::string, std::string>;

// Whether the regular expression `pattern` matches somewhere in `text` (anchor it to
// test the whole text).
bool matches(std::string_view text, std::string_view pattern);

// A field value without leading and trailing white space and line breaks.
std::string Trimmed(std::string_view value);

// At most 253 characters of letters, digits, ".", "_", ":" and "-".
bool isValidServer(std::string_view text);
// Digits only, a number from 1 to 604800 (seven days in seconds).
bool isValidInterval(std::string_view text);
// At most 128 characters, no "#" in front, no control or format character, and
// stored by the agent's configuration reader exactly as it is (white space only as
// single blanks between words).
bool isValidText(std::string_view text);

// A valid server, and every optional field empty or valid.
bool isComplete(const FormValues& form);

// The settings for the installer, in their fixed order; invalid optional values
// are left out.
std::vector<Setting> formSettings(const FormValues& form);

// "key=value" lines, each ended by a line feed.
std::string FormOutput(const std::vector<Setting>& settings);

// The marker line, then the edited file as UTF-8 (invalid sequences replaced),
// ending with a line feed.
std::string EditedOutput(std::string_view draft);

}  // namespace kestrin::setup
