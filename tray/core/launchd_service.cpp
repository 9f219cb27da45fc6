#include "common/strings.h"
#include "tray/core/service.h"

namespace kestrin::tray {

ServiceState LaunchdService::CurrentState() {
  if (!files_->Exists(kDaemonPlist)) return ServiceState::kNotInstalled;
  desktop::ToolOutcome printed =
      runner_->Run("/bin/launchctl", {"print", std::string("system/") + kServiceLabel}, kQueryTimeLimit);
  return printed.ok() && Contains(printed.output, "state = running") ? ServiceState::kRunning
                                                                      : ServiceState::kStopped;
}

// A service that is not loaded (after a Stop) is loaded by the bootstrap, and RunAtLoad
// starts it: a kickstart -k after that would kill the fresh agent and start it again.
// Only when the bootstrap fails, because the service is loaded already (its error is
// dropped), does kickstart -k restart a running instance or start a stopped one.
std::string LaunchdService::StartCommand() const {
  return std::string("/bin/launchctl bootstrap system ") + kDaemonPlist +
         " 2>/dev/null || /bin/launchctl kickstart -k system/" + kServiceLabel;
}

std::string LaunchdService::StopCommand() const { return std::string("/bin/launchctl bootout system/") + kServiceLabel; }

std::string AdministratorScript(std::string_view command, std::string_view prompt) {
  std::string escaped = ReplaceAll(ReplaceAll(command, "\\", "\\\\"), "\"", "\\\"");
  return "do shell script \"" + escaped + "\" with prompt \"" + std::string(prompt) +
         "\" with administrator privileges";
}

bool LaunchdService::RunAsAdministrator(const std::string& command, const std::string& prompt) {
  return runner_->Run("/usr/bin/osascript", {"-e", AdministratorScript(command, prompt)}).ok();
}

}  // namespace kestrin::tray
