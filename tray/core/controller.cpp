#include "tray/core/controller.h"

#include <random>

#include "common/digest.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"
#include "desktop/user_dirs.h"

namespace kestrin::tray {

namespace {

constexpr const char* kStartPrompt = "Kestrin VQS needs your password to start the agent service.";
constexpr const char* kStopPrompt = "Kestrin VQS needs your password to stop the agent service.";
constexpr const char* kRestartPrompt = "Kestrin VQS needs your password to restart the agent service.";
constexpr const char* kReadPrompt = "Kestrin VQS needs your password to read the agent configuration.";
constexpr const char* kApplyPrompt =
    "Kestrin VQS needs your password to apply the configuration and restart the agent service.";

}  // namespace

TrayPaths TrayPaths::Installed() {
  TrayPaths paths;
  paths.editCopyPath = desktop::WorkingCopyPath();
  return paths;
}

std::string VersionLineFromOutput(const desktop::ToolOutcome& outcome) {
  const std::string name = "Kestrin VQS agent";
  if (!outcome.ok()) return name;
  for (const std::string& line : Split(outcome.output, "\n")) {
    if (line.empty()) continue;
    size_t marker = line.find("version: ");
    if (marker == std::string::npos) return name;
    return name + " " + line.substr(marker + std::string_view("version: ").size());
  }
  return name;
}

std::string agentVersion(desktop::ToolRunner& tools, const std::string& agent_binary) {
  return VersionLineFromOutput(tools.Run(agent_binary, {"--version"}, kQueryTimeLimit));
}

MenuState MenuFor(ServiceState state, bool conf_exists, bool pending_edits) {
  MenuState menu;
  menu.state = state;
  switch (state) {
    case ServiceState::kRunning:
      menu.stateTitle = "Service: running";
      break;
    case ServiceState::kStopped:
      menu.stateTitle = "Service: stopped";
      break;
    case ServiceState::kNotInstalled:
      menu.stateTitle = "Service: not installed";
      break;
  }
  menu.startEnabled = state == ServiceState::kStopped;
  menu.stopEnabled = state == ServiceState::kRunning;
  menu.restartEnabled = state != ServiceState::kNotInstalled;
  menu.editEnabled = conf_exists;
  menu.applyEnabled = pending_edits;
  menu.dimmed = state != ServiceState::kRunning;
  return menu;
}

TrayController::TrayController(TrayPaths paths, Seams seams) : paths_(std::move(paths)), seams_(std::move(seams)) {}

void TrayController::Start() {
  Refresh();
  std::weak_ptr<char> alive = alive_;
  seams_.dispatcher->RunRepeating(kRefreshInterval, [this, alive] {
    if (alive.lock()) Refresh();
  });
}

MenuState TrayController::Refresh() {
  MenuState menu = MenuFor(seams_.service->CurrentState(), seams_.files->Exists(paths_.confPath),
                           PendingEdits().has_value());
  if (listener_) listener_(menu);
  return menu;
}

std::optional<std::string> TrayController::PendingEdits() {
  if (!baseline_) return std::nullopt;
  auto copy = seams_.files->Read(paths_.editCopyPath);
  if (!copy || *copy == *baseline_) return std::nullopt;
  return copy;
}

void TrayController::Change(std::string command, std::string prompt, std::function<void(bool)> completion) {
  std::shared_ptr<ServiceManager> service = seams_.service;
  std::weak_ptr<char> alive = alive_;
  seams_.dispatcher->RunInBackground(
      [service, command = std::move(command), prompt = std::move(prompt)] {
        return service->RunAsAdministrator(command, prompt);
      },
      [this, alive, completion = std::move(completion)](bool ok) {
        if (!alive.lock()) return;
        if (completion) completion(ok);
        Refresh();
        if (!ok && seams_.systemLog) seams_.systemLog(kChangeFailedMessage);
      });
}

void TrayController::StartService() { Change(seams_.service->StartCommand(), kStartPrompt, nullptr); }

void TrayController::StopService() { Change(seams_.service->StopCommand(), kStopPrompt, nullptr); }

void TrayController::RestartService() { Change(seams_.service->StartCommand(), kRestartPrompt, nullptr); }

void TrayController::EditConfiguration() {
  desktop::Files& files = *seams_.files;
  if (PendingEdits()) {
    seams_.tools->OpenInTextEditor(paths_.editCopyPath);
    return;
  }
  files.MakePrivateDirs(paths::Dir(paths_.editCopyPath));
  files.Remove(paths_.editCopyPath);
  if (auto conf = files.Read(paths_.confPath)) {
    if (files.CreatePrivate(paths_.editCopyPath, *conf)) {
      baseline_ = std::move(conf);
      seams_.tools->OpenInTextEditor(paths_.editCopyPath);
    }
    return;
  }
  std::string staging = NewStagingDir();
  Change(CopyOutCommand(seams_.service->tools(), paths_.confPath, staging, seams_.uid), kReadPrompt,
         [this, staging](bool ok) {
           if (ok) AdoptStagedCopy(staging);
         });
}

std::string TrayController::NewStagingDir() const {
  std::random_device random;
  return Sprintf("%s/kestrin-tray.%08x%08x", paths_.stagingRoot, random(), random());
}

void TrayController::AdoptStagedCopy(const std::string& staging_dir) {
  desktop::Files& files = *seams_.files;
  const std::string staged = StagedCopyPath(staging_dir, paths_.confPath);
  std::optional<std::string> copy = files.Read(staged);
  files.Remove(staged);
  files.Remove(staging_dir);
  // The working copy was removed before the dialog; whatever appeared there since is
  // left alone (CreatePrivate never follows or replaces it).
  if (!copy || !files.CreatePrivate(paths_.editCopyPath, *copy)) return;
  baseline_ = std::move(copy);
  seams_.tools->OpenInTextEditor(paths_.editCopyPath);
}

void TrayController::ApplyConfiguration() {
  std::optional<std::string> candidate = PendingEdits();
  if (!candidate) return;
  std::string command = ApplyCommand(seams_.service->tools(), paths_.confPath, paths_.editCopyPath,
                                     Sha256Hex(*candidate), NewStagingDir(), seams_.service->StartCommand());
  Change(std::move(command), kApplyPrompt, [this, candidate = std::move(*candidate)](bool ok) {
    if (ok) baseline_ = candidate;
  });
}

}  // namespace kestrin::tray
