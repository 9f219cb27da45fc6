#include "setup/core/form.h"

#include <re2/re2.h>

#include <cstdint>

#include "common/strings.h"
#include "common/utf8.h"
#include "desktop/tools.h"

namespace kestrin::setup {

namespace {

constexpr size_t kMaxServerLength = 253;
constexpr size_t kMaxTextLength = 128;
constexpr int64_t kMaxIntervalSeconds = 604800;

size_t CountCharacters(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(utf8::Decode(text).second);
    ++count;
  }
  return count;
}

bool IsValidUtf8(std::string_view text) { return desktop::ToValidUtf8(text) == text; }

}  // namespace

bool matches(std::string_view text, std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  return re.ok() && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string Trimmed(std::string_view value) { return std::string(TrimSpace(value)); }

bool isValidServer(std::string_view text) {
  return text.size() <= kMaxServerLength && matches(text, "^[A-Za-z0-9._:-]+$");
}

bool isValidInterval(std::string_view text) {
  if (!matches(text, "^[0-9]+$")) return false;
  auto seconds = ParseInt(text, 10);
  return seconds.ok() && *seconds >= 1 && *seconds <= kMaxIntervalSeconds;
}

bool isValidText(std::string_view text) {
  if (!IsValidUtf8(text) || CountCharacters(text) > kMaxTextLength || HasPrefix(text, "#")) return false;
  if (matches(text, "[\\p{Cc}\\p{Cf}]")) return false;
  // The configuration file splits a line at white space and joins the words with one
  // blank: other white space would reach the agent changed.
  return Join(Fields(text), " ") == text;
}

namespace {

// The optional text fields, in the order their settings are written: each is left out
// when blank and must pass its check otherwise.
struct OptionalField {
  const char* key;
  std::string FormValues::*field;
  bool (*valid)(std::string_view);
};
constexpr OptionalField kOptionalFields[] = {
    {"group", &FormValues::group, isValidText},
    {"agent_name", &FormValues::name, isValidText},
    {"agent_alias", &FormValues::alias, isValidText},
    {"secondary_groups", &FormValues::secondary, isValidText},
    {"interval", &FormValues::interval, isValidInterval},
    {"group_password", &FormValues::groupPassword, isValidText},
    {"server_pwd", &FormValues::corvellePassword, isValidText},
};

}  // namespace

bool isComplete(const FormValues& form) {
  if (!isValidServer(Trimmed(form.server))) return false;
  for (const OptionalField& optional : kOptionalFields) {
    std::string value = Trimmed(form.*optional.field);
    if (!value.empty() && !optional.valid(value)) return false;
  }
  return true;
}

std::vector<Setting> formSettings(const FormValues& form) {
  std::vector<Setting> settings;
  if (std::string server = Trimmed(form.server); isValidServer(server)) settings.emplace_back("server_ip", server);
  settings.emplace_back("remote_config", form.remote ? "1" : "0");
  for (const OptionalField& optional : kOptionalFields) {
    std::string value = Trimmed(form.*optional.field);
    if (!value.empty() && optional.valid(value)) settings.emplace_back(optional.key, value);
  }
  if (form.ssl) settings.emplace_back("server_ssl", "yes");
  settings.emplace_back("xml_buffer", form.xml ? "1" : "0");
  if (form.rmm) settings.emplace_back("rmm_enabled", "1");
  return settings;
}

std::string FormOutput(const std::vector<Setting>& settings) {
  std::string out;
  for (const auto& [key, value] : settings) out += key + "=" + value + "\n";
  return out;
}

std::string EditedOutput(std::string_view draft) {
  std::string text = desktop::ToValidUtf8(draft);
  if (!HasSuffix(text, "\n")) text += "\n";
  return std::string(kFullConfMarker) + "\n" + text;
}

}  // namespace kestrin::setup
