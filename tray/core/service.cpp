#include "tray/core/service.h"

#include "common/strings.h"

namespace kestrin::tray {

std::string shellQuoted(std::string_view text) { return "'" + ReplaceAll(text, "'", "'\\''") + "'"; }

std::string CopyOutCommand(const AdminTools& tools, const std::string& conf_path, const std::string& copy_path,
                           unsigned uid) {
  const std::string copy = shellQuoted(copy_path);
  return tools.cp + " " + shellQuoted(conf_path) + " " + copy + " && " + tools.chown + " " + std::to_string(uid) +
         " " + copy + " && " + tools.chmod + " 600 " + copy;
}

std::string ApplyCommand(const AdminTools& tools, const std::string& conf_path, const std::string& copy_path,
                         const std::string& start_command) {
  const std::string conf = shellQuoted(conf_path);
  return tools.cp + " -p " + conf + " " + shellQuoted(conf_path + ".bak") + " && " + tools.cat + " " +
         shellQuoted(copy_path) + " > " + conf + " && { " + start_command + "; }";
}

}  // namespace kestrin::tray
