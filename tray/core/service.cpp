#include "tray/core/service.h"

#include "common/paths.h"
#include "common/strings.h"

namespace kestrin::tray {

std::string shellQuoted(std::string_view text) { return "'" + ReplaceAll(text, "'", "'\\''") + "'"; }

std::string StagedCopyPath(const std::string& staging_dir, const std::string& conf_path) {
  return staging_dir + "/" + paths::Base(conf_path);
}

std::string CopyOutCommand(const AdminTools& tools, const std::string& conf_path, const std::string& staging_dir,
                           unsigned uid) {
  const std::string dir = shellQuoted(staging_dir);
  const std::string staged = shellQuoted(StagedCopyPath(staging_dir, conf_path));
  return tools.mkdir + " -m 700 " + dir + " && { " + tools.cp + " " + shellQuoted(conf_path) + " " + staged +
         " && " + tools.chmod + " 600 " + staged + " && " + tools.chown + " " + std::to_string(uid) + " " + staged +
         " " + dir + " || { " + tools.rm + " -rf " + dir + "; false; }; }";
}

std::string ApplyCommand(const AdminTools& tools, const std::string& conf_path, const std::string& copy_path,
                         const std::string& candidate_sha256, const std::string& staging_dir,
                         const std::string& start_command) {
  const std::string conf = shellQuoted(conf_path);
  const std::string dir = shellQuoted(staging_dir);
  const std::string staged = shellQuoted(StagedCopyPath(staging_dir, conf_path));
  // The staging folder is removed only when this command made it.
  return tools.mkdir + " -m 700 " + dir + " && { " + tools.cat + " " + shellQuoted(copy_path) + " > " + staged +
         " && [ \"$(" + tools.sha256 + " < " + staged + ")\" = " + shellQuoted(candidate_sha256 + "  -") +
         " ] && " + tools.cp + " -p " + conf + " " + shellQuoted(conf_path + ".bak") + " && " + tools.cat + " " +
         staged + " > " + conf + "; applied=$?; " + tools.rm + " -rf " + dir + "; [ $applied -eq 0 ]; } && { " +
         start_command + "; }";
}

}  // namespace kestrin::tray
