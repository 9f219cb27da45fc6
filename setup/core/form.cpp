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

bool isComplete(const FormValues& form) {
  if (!isValidServer(Trimmed(form.server))) return false;
  for (const std::string* field : {&form.group, &form.name, &form.alias, &form.secondary, &form.groupPassword,
                                   &form.corvellePassword}) {
    std::string value = Trimmed(*field);
    if (!value.empty() && !isValidText(value)) return false;
  }
  std::string interval = Trimmed(form.interval);
  return interval.empty() || isValidInterval(interval);
}

std::vector<Setting> formSettings(const FormValues& form) {
  std::vector<Setting> settings;
  if (std::string server = Trimmed(form.server); isValidServer(server)) settings.emplace_back("server_ip", server);
  settings.emplace_back("remote_config", form.remote ? "1" : "0");
  const std::pair<const char*, const std::string*> optional[] = {
      {"group", &form.group},
      {"agent_name", &form.name},
      {"agent_alias", &form.alias},
      {"secondary_groups", &form.secondary},
      {"interval", &form.interval},
      {"group_password", &form.groupPassword},
      {"server_pwd", &form.corvellePassword},
  };
  for (const auto& [key, field] : optional) {
    std::string value = Trimmed(*field);
    if (value.empty()) continue;
    bool valid = std::string_view(key) == "interval" ? isValidInterval(value) : isValidText(value);
    if (valid) settings.emplace_back(key, value);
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
