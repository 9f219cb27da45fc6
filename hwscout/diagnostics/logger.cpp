#include "hwscout/diagnostics/logger.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"

namespace kestrin::hwscout {

namespace {

constexpr const char* kRedacted = "[REDACTED]";

Status renameIfPresent(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) return PathError("rename", from, errno);
  return OkStatus();
}

}  // namespace

std::string sanitize(std::string_view text) {
  static const RE2 kMarkup("(?is)<[^>]+>.*?</[^>]+>|<[^>]+>");
  static const RE2 kIdentifier(
      "(?i)\\b(serial(?:_number)?|uuid|guid|device[_-]?id|agent[_-]?id|id|value|username|user|password|"
      "passwd|pwd|credential|secret|token|api[_-]?key)\\s*[:=]\\s*[^\\s,;]+");
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  RE2::GlobalReplace(&out, kMarkup, kRedacted);
  RE2::GlobalReplace(&out, kIdentifier, kRedacted);
  return out;
}

std::string encodeEvent(const Event& event, const std::string& time_text) {
  nlohmann::ordered_json j;
  j["time"] = time_text;
  j["subsystem"] = sanitize(event.Subsystem);
  j["operation"] = sanitize(event.Operation);
  j["outcome"] = sanitize(event.Outcome);
  std::string error_class = sanitize(event.ErrorClass);
  if (!error_class.empty()) j["error_class"] = error_class;
  // The detail may hold anything the system said; only its presence is recorded.
  if (!event.Detail.empty()) j["detail"] = kRedacted;
  try {
    return j.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    nlohmann::ordered_json fallback;
    fallback["time"] = time_text;
    fallback["outcome"] = "error";
    fallback["error_class"] = "encoding_failed";
    return fallback.dump() + "\n";
  }
}

std::string rfc3339Local(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  long offset = tm.tm_gmtoff;
  if (offset == 0) return std::string(date) + "Z";
  char zone[48];
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return std::string(date) + zone;
}

Status rotateIfNeeded(const std::string& path, uint64_t incoming, uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OkStatus();
    return PathError("stat", path, errno);
  }
  if (static_cast<uint64_t>(st.st_size) + incoming <= limit) return OkStatus();
  std::string oldest = path + ".3";
  if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) return PathError("remove", oldest, errno);
  if (Status s = renameIfPresent(path + ".2", path + ".3"); !s.ok()) return s;
  if (Status s = renameIfPresent(path + ".1", path + ".2"); !s.ok()) return s;
  if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return PathError("rename", path, errno);
  return OkStatus();
}

Logger::Logger(std::string path, std::ostream* fallback)
    : path_(std::move(path)), fallback_(fallback), now_([] { return std::time(nullptr); }) {}

void Logger::Write(const Event& event) {
  std::string line = encodeEvent(event, rfc3339Local(now_()));
  std::lock_guard<std::mutex> lock(mu_);
  if (append(line).ok()) return;
  if (fallback_ != nullptr) {
    fallback_->write(line.data(), static_cast<std::streamsize>(line.size()));
    fallback_->flush();
  }
}

Status Logger::append(const std::string& line) {
  if (Status s = MakeDirs(paths::Dir(path_), 0700); !s.ok()) return s;
  if (Status s = rotateIfNeeded(path_, line.size()); !s.ok()) return s;
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path_, errno);
  Status result = OkStatus();
  if (::fchmod(fd, 0600) != 0) {
    result = PathError("chmod", path_, errno);
  } else if (Status written = WriteAll(fd, line); !written.ok()) {
    result = Errorf("write %s: %w", path_, written.error());
  }
  if (::close(fd) != 0 && result.ok()) result = PathError("close", path_, errno);
  return result;
}

}  // namespace kestrin::hwscout
