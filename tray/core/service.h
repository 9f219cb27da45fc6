// The agent's system service as the menu-bar controller sees it: its state, the
// shell command lines that change it, and administrator rights to run them.
//
// Two service managers: launchd on macOS and systemd on Linux. Both are built on
// every system, so their command lines are tested everywhere; the program uses the
// one of the system it runs on (DefaultServiceManager).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/files.h"
#include "desktop/tools.h"

namespace kestrin::tray {

enum class ServiceState { kRunning, kStopped, kNotInstalled };

// Absolute paths of the tools in administrator command lines.
struct AdminTools {
  std::string cp = "/bin/cp";
  std::string chown;
  std::string chmod = "/bin/chmod";
  std::string cat = "/bin/cat";
  std::string mkdir = "/bin/mkdir";
  std::string rm = "/bin/rm";
  // Prints "<hex digest>  -" for its standard input.
  std::string sha256;
};

// Single quotes around `text`, every single quote in it written as '\'' : the shell
// takes the text as one word, whatever it holds.
std::string shellQuoted(std::string_view text);

// Administrator command lines never write through a path the user controls: the
// working copy and its folder belong to the user, so a link planted there while the
// password dialog is open would turn a root write into a write anywhere. They work in
// a staging folder that the command itself creates (mkdir refuses a name that exists)
// in the sticky /tmp, where nobody else can rename or replace it.

// The file in a staging folder that holds the copied configuration.
std::string StagedCopyPath(const std::string& staging_dir, const std::string& conf_path);

// Copies the configuration into a new staging folder and hands folder and copy to the
// user (the copy readable by nobody else); the caller moves the bytes on into the
// working copy with the user's own rights.
std::string CopyOutCommand(const AdminTools& tools, const std::string& conf_path, const std::string& staging_dir,
                           unsigned uid);
// Copies the working copy into a new staging folder, checks that the bytes are the
// ones the user chose to apply (their SHA-256, `candidate_sha256`), keeps the previous
// configuration as <conf>.bak (owner, mode and times kept), writes the staged bytes
// over the configuration in place (so the file keeps its own owner and mode), removes
// the staging folder and then (re)starts the service with `start_command`.
std::string ApplyCommand(const AdminTools& tools, const std::string& conf_path, const std::string& copy_path,
                         const std::string& candidate_sha256, const std::string& staging_dir,
                         const std::string& start_command);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual ServiceState CurrentState() = 0;
  // Loads the service if needed and (re)starts it; also used for restarting.
  virtual std::string StartCommand() const = 0;
  virtual std::string StopCommand() const = 0;
  virtual const AdminTools& tools() const = 0;
  // Runs a shell command line with administrator rights after the system's password
  // dialog; `prompt` says why. False when the dialog was cancelled, the password was
  // wrong or the command line failed.
  virtual bool RunAsAdministrator(const std::string& command, const std::string& prompt) = 0;
};

// The time limit of the state query, which runs on the main thread.
inline constexpr std::chrono::seconds kQueryTimeLimit{10};

// What both service managers share: the tools they run, the files they look at and
// the tools of their administrator command lines.
class SystemService : public ServiceManager {
 public:
  const AdminTools& tools() const override { return tools_; }

 protected:
  SystemService(std::shared_ptr<desktop::ToolRunner> runner, std::shared_ptr<desktop::Files> files,
                AdminTools tools)
      : runner_(std::move(runner)), files_(std::move(files)), tools_(std::move(tools)) {}

  std::shared_ptr<desktop::ToolRunner> runner_;
  std::shared_ptr<desktop::Files> files_;

 private:
  AdminTools tools_;
};

// macOS: the LaunchDaemon of the agent through launchctl, rights through osascript.
class LaunchdService : public SystemService {
 public:
  static constexpr const char* kServiceLabel = "com.kestrinvqs.kestrinvqs";
  static constexpr const char* kDaemonPlist = "/Library/LaunchDaemons/com.kestrinvqs.kestrinvqs.plist";

  LaunchdService(std::shared_ptr<desktop::ToolRunner> runner, std::shared_ptr<desktop::Files> files)
      : SystemService(std::move(runner), std::move(files), AdminTools{.chown = "/usr/sbin/chown", .sha256 = "/usr/bin/shasum -a 256"}) {}
  ServiceState CurrentState() override;
  std::string StartCommand() const override;
  std::string StopCommand() const override;
  bool RunAsAdministrator(const std::string& command, const std::string& prompt) override;
};

// The AppleScript that runs `command` with administrator privileges: the command
// inside an AppleScript string (backslashes and double quotes escaped), the prompt
// as it is (prompts are fixed texts without quotes or backslashes).
std::string AdministratorScript(std::string_view command, std::string_view prompt);

// Linux: a systemd unit of the agent through systemctl, rights through pkexec.
class SystemdService : public SystemService {
 public:
  static constexpr const char* kUnitName = "kestrin_agent.service";
  static constexpr const char* kUnitFile = "/etc/systemd/system/kestrin_agent.service";

  SystemdService(std::shared_ptr<desktop::ToolRunner> runner, std::shared_ptr<desktop::Files> files)
      : SystemService(std::move(runner), std::move(files), AdminTools{.chown = "/bin/chown", .sha256 = "/usr/bin/sha256sum"}) {}
  ServiceState CurrentState() override;
  std::string StartCommand() const override;
  std::string StopCommand() const override;
  // pkexec shows the message of its own policy; `prompt` is not shown.
  bool RunAsAdministrator(const std::string& command, const std::string& prompt) override;
};

// The service manager of the system the program runs on.
std::shared_ptr<ServiceManager> DefaultServiceManager(std::shared_ptr<desktop::ToolRunner> runner,
                                                      std::shared_ptr<desktop::Files> files);

}  // namespace kestrin::tray
