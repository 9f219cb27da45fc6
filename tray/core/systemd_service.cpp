#include "common/strings.h"
#include "tray/core/service.h"

namespace kestrin::tray {

ServiceState SystemdService::CurrentState() {
  if (!files_->Exists(kUnitFile)) return ServiceState::kNotInstalled;
  desktop::ToolOutcome active = runner_->Run("/bin/systemctl", {"is-active", kUnitName}, kQueryTimeLimit);
  return active.ok() && TrimSpace(active.output) == "active" ? ServiceState::kRunning : ServiceState::kStopped;
}

// restart starts a stopped unit and restarts a running one.
std::string SystemdService::StartCommand() const { return std::string("/bin/systemctl restart ") + kUnitName; }

std::string SystemdService::StopCommand() const { return std::string("/bin/systemctl stop ") + kUnitName; }

bool SystemdService::RunAsAdministrator(const std::string& command, const std::string&) {
  return runner_->Run("/usr/bin/pkexec", {"/bin/sh", "-c", command}).ok();
}

}  // namespace kestrin::tray
