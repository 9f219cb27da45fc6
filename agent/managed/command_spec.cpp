#include "agent/managed/command_spec.h"

#include "common/format.h"
#include "common/strings.h"

namespace kestrin::agent::managed {

std::string unquoteYAMLScalar(std::string_view text) {
  text = TrimSpace(text);
  if (text.size() >= 2 && text.front() == text.back() && (text.front() == '"' || text.front() == '\'')) {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

Result<CommandSpec> parseCommandSpec(std::string_view bytes) {
  CommandSpec spec;
  std::vector<std::string>* openList = nullptr;
  int64_t lineNumber = 0;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = TrimSpace(bytes.substr(start, end - start));
    start = end + 1;
    ++lineNumber;
    if (line.empty() || line == "---" || line.front() == '#') continue;

    if (HasPrefix(line, "- ")) {
      if (openList != nullptr) openList->push_back(unquoteYAMLScalar(line.substr(2)));
      continue;
    }
    std::vector<std::string>* opened = nullptr;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      const std::string key = ToLower(TrimSpace(line.substr(0, colon)));
      const std::string_view value = TrimSpace(line.substr(colon + 1));
      std::vector<std::string>* list = nullptr;
      if (key == "name") {
        spec.Name = unquoteYAMLScalar(value);
      } else if (key == "timeout" || key == "retry") {
        if (!value.empty()) {
          auto n = Atoi(unquoteYAMLScalar(value));
          if (!n.ok()) {
            return ErrorfKind(ErrorKind::kInvalidArgument, "invalid %s at line %d", key, lineNumber);
          }
          (key == "timeout" ? spec.Timeout : spec.Retry) = *n;
        }
      } else if (key == "script") {
        list = &spec.Script;
      } else if (key == "preconditions") {
        list = &spec.Preconditions;
      } else if (key == "postconditions") {
        list = &spec.Postconditions;
      }
      if (list != nullptr) {
        if (value.empty()) {
          opened = list;
        } else {
          list->push_back(unquoteYAMLScalar(value));
        }
      }
    }
    openList = opened;
  }
  return spec;
}

}  // namespace kestrin::agent::managed
