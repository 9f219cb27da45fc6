// The menu-bar controller without its menu: the service state shown, the service
// actions, and the working copy of the configuration that the user edits.
//
// The working copy is judged by its bytes against `baseline`, the content it had
// when it was last copied from, or applied to, the configuration file:
//   no baseline     nothing copied in this run: Apply off, Edit makes a fresh copy;
//   copy == baseline no pending edits: Apply off, Edit copies the configuration afresh;
//   copy != baseline pending edits: Apply on, Edit reopens the copy.
// The baseline lives in memory only, so edits left from an earlier run are never
// offered for applying.
//
// Everything runs on the main thread except the administrator commands, which run
// on background workers and hand their results back to the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/files.h"
#include "desktop/tools.h"
#include "tray/core/service.h"

namespace kestrin::tray {

struct TrayPaths {
  std::string agentBinary = "/usr/local/bin/kestrin_agent";
  std::string confPath = "/etc/kestrin/kestrin_agent.conf";
  std::string editCopyPath;
  // Where administrator commands make their staging folders: a sticky folder, so that
  // nobody else can rename or replace a folder that root made there.
  std::string stagingRoot = "/tmp";

  // The installed agent and configuration, and the user's working copy.
  static TrayPaths Installed();
};

// What the menu shows.
struct MenuState {
  ServiceState state = ServiceState::kNotInstalled;
  std::string stateTitle;
  bool startEnabled = false;
  bool stopEnabled = false;
  bool restartEnabled = false;
  bool editEnabled = false;
  bool applyEnabled = false;
  // The status item is dimmed unless the service runs.
  bool dimmed = true;

  bool operator==(const MenuState&) const = default;
};

// Where the controller's work runs.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Runs `work` on a background worker, then `done` with its result on the main thread.
  virtual void RunInBackground(std::function<bool()> work, std::function<void(bool)> done) = 0;
  // Calls `tick` on the main thread every `interval`, for the life of the dispatcher.
  virtual void RunRepeating(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
};

inline constexpr std::chrono::seconds kRefreshInterval{15};
inline constexpr std::string_view kChangeFailedMessage = "Kestrin VQS tray: the service change did not complete";

// The menu's version line from `kestrin_agent --version`: "Kestrin VQS agent" and the
// text after "version: " in the first line of its output.
std::string agentVersion(desktop::ToolRunner& tools, const std::string& agent_binary);
std::string VersionLineFromOutput(const desktop::ToolOutcome& outcome);

// The menu for a service state, whether the configuration file exists and whether
// the working copy holds edits not yet applied.
MenuState MenuFor(ServiceState state, bool conf_exists, bool pending_edits);

class TrayController {
 public:
  struct Seams {
    std::shared_ptr<ServiceManager> service;
    std::shared_ptr<desktop::ToolRunner> tools;
    std::shared_ptr<desktop::Files> files;
    Dispatcher* dispatcher = nullptr;  // outlives the controller
    // Writes one line to the system log.
    std::function<void(std::string_view)> systemLog;
    unsigned uid = 0;
  };

  TrayController(TrayPaths paths, Seams seams);
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // Called whenever the menu has been re-read.
  void SetMenuListener(std::function<void(const MenuState&)> listener) { listener_ = std::move(listener); }

  // Reads the state now and then every kRefreshInterval.
  void Start();
  // Re-reads the service state and the working copy (also when the menu opens and
  // after every administrator command).
  MenuState Refresh();

  void StartService();
  void StopService();
  void RestartService();
  // Opens the working copy in the text editor: pending edits are reopened, otherwise
  // the configuration is copied afresh (with administrator rights when the user may
  // not read it).
  void EditConfiguration();
  // Writes pending edits over the configuration and restarts the service.
  void ApplyConfiguration();

  const std::optional<std::string>& baseline() const { return baseline_; }
  const TrayPaths& paths() const { return paths_; }

 private:
  // The working copy's bytes when they differ from a set baseline.
  std::optional<std::string> PendingEdits();
  void Change(std::string command, std::string prompt, std::function<void(bool)> completion);
  // A fresh name for a staging folder under stagingRoot.
  std::string NewStagingDir() const;
  // Moves the configuration that an administrator command staged into the working copy.
  void AdoptStagedCopy(const std::string& staging_dir);

  TrayPaths paths_;
  Seams seams_;
  std::optional<std::string> baseline_;
  std::function<void(const MenuState&)> listener_;
  // Callbacks that arrive after the controller is gone find this expired.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace kestrin::tray
