#include "tray/core/controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/files.h"
#include "common/testing/test_util.h"
#include "desktop/testing/fakes.h"
#include "tray/testing/fakes.h"

namespace kestrin::tray {
namespace {

using desktop::ToolOutcome;
using desktop::testing::FakeToolRunner;
using desktop::testing::FaultyFiles;
using kestrin::testing::ReadFileOrEmpty;
using testing::FakeDispatcher;
using testing::FakeService;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MenuForTest, ItemsPerState) {
  struct Case {
    ServiceState state;
    bool conf;
    bool pending;
    MenuState want;
  };
  auto menu = [](ServiceState state, const char* title, bool start, bool stop, bool restart, bool edit, bool apply,
                 bool dimmed) {
    return MenuState{state, title, start, stop, restart, edit, apply, dimmed};
  };
  using S = ServiceState;
  const Case cases[] = {
      {S::kRunning, true, false, menu(S::kRunning, "Service: running", false, true, true, true, false, false)},
      {S::kStopped, true, false, menu(S::kStopped, "Service: stopped", true, false, true, true, false, true)},
      {S::kNotInstalled, false, false,
       menu(S::kNotInstalled, "Service: not installed", false, false, false, false, false, true)},
      {S::kStopped, false, true, menu(S::kStopped, "Service: stopped", true, false, true, false, true, true)},
  };
  for (const Case& c : cases) EXPECT_EQ(MenuFor(c.state, c.conf, c.pending), c.want) << c.want.stateTitle;
}

TEST(AgentVersionTest, TheFirstLineAfterTheMarker) {
  struct Case {
    ToolOutcome outcome;
    std::string want;
  };
  const Case cases[] = {
      {{0, "kestrin_agent version: 1.4.2\n"}, "Kestrin VQS agent 1.4.2"},
      {{0, "\n\nkestrin_agent version: 2.0 (build 7) version: x\nmore\n"}, "Kestrin VQS agent 2.0 (build 7) version: x"},
      {{0, "no marker here\nkestrin_agent version: 3\n"}, "Kestrin VQS agent"},
      {{0, ""}, "Kestrin VQS agent"},
      {{2, "kestrin_agent version: 1.4.2\n"}, "Kestrin VQS agent"},
      {{-1, "exec: \"/usr/local/bin/kestrin_agent\": no such file or directory"}, "Kestrin VQS agent"},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionLineFromOutput(c.outcome), c.want) << c.outcome.output;

  FakeToolRunner tools;
  tools.outcomes["/usr/local/bin/kestrin_agent"] = ToolOutcome{0, "kestrin_agent version: 9\n"};
  EXPECT_EQ(agentVersion(tools, "/usr/local/bin/kestrin_agent"), "Kestrin VQS agent 9");
  EXPECT_THAT(tools.calls.at(0).args, ElementsAre("--version"));
}

// The menu's version line from the agent built beside this program.
TEST(AgentVersionTest, TheBuiltAgentsVersion) {
  std::string agent = kestrin::testing::BuiltProgram("kestrin_agent");
  ASSERT_FALSE(agent.empty());
  desktop::OsToolRunner tools;
  std::string line = agentVersion(tools, agent);
  EXPECT_TRUE(line.starts_with("Kestrin VQS agent ")) << line;
  EXPECT_GT(line.size(), std::string("Kestrin VQS agent ").size()) << line;
}

// A controller on a configuration file and working copy in a fresh directory.
struct ControllerEnv {
  kestrin::testing::TempDir dir;
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::shared_ptr<FakeToolRunner> tools = std::make_shared<FakeToolRunner>();
  std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();
  FakeDispatcher dispatcher;
  std::vector<std::string> logged;
  std::vector<MenuState> menus;
  TrayPaths paths;
  std::unique_ptr<TrayController> controller;

  ControllerEnv() {
    paths.agentBinary = dir.Path("kestrin_agent");
    paths.confPath = dir.WriteFile("etc/kestrin_agent.conf", "server_ip a\n", 0600);
    paths.editCopyPath = dir.Path("tmp/KestrinVQS/kestrin_agent.conf");
    paths.stagingRoot = dir.Path("staging-root");
    EXPECT_TRUE(MakeDirs(paths.stagingRoot, 0755).ok());
    TrayController::Seams seams;
    seams.service = service;
    seams.tools = tools;
    seams.files = files;
    seams.dispatcher = &dispatcher;
    seams.systemLog = [this](std::string_view line) { logged.emplace_back(line); };
    seams.uid = 501;
    controller = std::make_unique<TrayController>(paths, seams);
    controller->SetMenuListener([this](const MenuState& menu) { menus.push_back(menu); });
  }
  void EditCopy(const std::string& content) { dir.WriteFile("tmp/KestrinVQS/kestrin_agent.conf", content); }
  std::string Copy() const { return ReadFileOrEmpty(paths.editCopyPath); }
  bool ApplyEnabled() { return controller->Refresh().applyEnabled; }
  // The staging folder an administrator command line makes.
  std::string StagingDirOf(const std::string& command) {
    const std::string marker = "mkdir -m 700 '";
    size_t start = command.find(marker);
    EXPECT_NE(start, std::string::npos) << command;
    if (start == std::string::npos) return "";
    start += marker.size();
    std::string dir = command.substr(start, command.find('\'', start) - start);
    EXPECT_EQ(dir.rfind(paths.stagingRoot + "/kestrin-tray.", 0), 0u) << dir;
    return dir;
  }
};

struct ControllerTest : ::testing::Test, ControllerEnv {};

TEST_F(ControllerTest, StartRefreshesNowAndEveryFifteenSeconds) {
  service->state = ServiceState::kRunning;
  controller->Start();
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].stateTitle, "Service: running");
  EXPECT_THAT(dispatcher.intervals, ElementsAre(std::chrono::seconds(15)));

  service->state = ServiceState::kStopped;
  dispatcher.Tick();
  ASSERT_EQ(menus.size(), 2u);
  EXPECT_EQ(menus[1].stateTitle, "Service: stopped");

  // The timer holds the controller weakly.
  controller.reset();
  int reads = service->state_reads;
  dispatcher.Tick();
  EXPECT_EQ(service->state_reads, reads);
}

TEST_F(ControllerTest, ServiceActionsRunTheirCommandLinesWithAdministratorRights) {
  controller->StartService();
  controller->StopService();
  controller->RestartService();
  EXPECT_EQ(dispatcher.pending.size(), 3u);
  EXPECT_THAT(service->admin_calls, IsEmpty());  // nothing runs on the main thread

  // Outstanding changes complete independently, in any order.
  dispatcher.Finish(2);
  dispatcher.Finish(0);
  dispatcher.Finish(0);
  ASSERT_EQ(service->admin_calls.size(), 3u);
  EXPECT_EQ(service->admin_calls[0].command, "start-agent");
  EXPECT_EQ(service->admin_calls[0].prompt, "Kestrin VQS needs your password to restart the agent service.");
  EXPECT_EQ(service->admin_calls[1].command, "start-agent");
  EXPECT_EQ(service->admin_calls[1].prompt, "Kestrin VQS needs your password to start the agent service.");
  EXPECT_EQ(service->admin_calls[2].command, "stop-agent");
  EXPECT_EQ(service->admin_calls[2].prompt, "Kestrin VQS needs your password to stop the agent service.");
  EXPECT_EQ(menus.size(), 3u);  // a refresh after each
  EXPECT_THAT(logged, IsEmpty());
}

TEST_F(ControllerTest, AFailedChangeIsLoggedAndChangesNothing) {
  service->admin = [](const std::string&) { return false; };  // cancelled dialog
  controller->StopService();
  dispatcher.FinishAll();
  EXPECT_THAT(logged, ElementsAre("Kestrin VQS tray: the service change did not complete"));
  EXPECT_EQ(menus.size(), 1u);
  EXPECT_FALSE(controller->baseline().has_value());
}

TEST_F(ControllerTest, EditCopiesAReadableConfigurationIntoAPrivateCopy) {
  controller->EditConfiguration();
  EXPECT_EQ(Copy(), "server_ip a\n");
  struct stat st {};
  ASSERT_EQ(::stat(paths.editCopyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Path("tmp/KestrinVQS").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(controller->baseline(), "server_ip a\n");
  EXPECT_THAT(tools->opened, ElementsAre(paths.editCopyPath));
  EXPECT_THAT(service->admin_calls, IsEmpty());
  EXPECT_FALSE(ApplyEnabled());
}

TEST_F(ControllerTest, EditReopensPendingEditsAndCopiesAfreshOtherwise) {
  controller->EditConfiguration();
  // Unchanged copy: the next edit copies the configuration as it is now.
  dir.WriteFile("etc/kestrin_agent.conf", "server_ip b\n");
  controller->EditConfiguration();
  EXPECT_EQ(Copy(), "server_ip b\n");
  EXPECT_EQ(controller->baseline(), "server_ip b\n");

  // Saved edits: the copy is reopened, not overwritten.
  EditCopy("server_ip edited\n");
  EXPECT_TRUE(ApplyEnabled());
  controller->EditConfiguration();
  EXPECT_EQ(Copy(), "server_ip edited\n");
  EXPECT_EQ(controller->baseline(), "server_ip b\n");
  EXPECT_EQ(tools->opened.size(), 3u);
}

TEST_F(ControllerTest, EditAnUnreadableConfigurationWithAdministratorRights) {
  files->unreadable.insert(paths.confPath);
  std::string staging;
  service->admin = [&](const std::string& command) {
    staging = StagingDirOf(command);  // what mkdir, cp, chmod and chown leave behind
    dir.WriteFile(staging.substr(dir.Path("").size()) + "/kestrin_agent.conf", "server_ip root-only\n");
    return true;
  };
  controller->EditConfiguration();
  EXPECT_THAT(tools->opened, IsEmpty());
  dispatcher.FinishAll();
  ASSERT_EQ(service->admin_calls.size(), 1u);
  EXPECT_EQ(service->admin_calls[0].command, CopyOutCommand(service->tools(), paths.confPath, staging, 501));
  EXPECT_EQ(service->admin_calls[0].prompt, "Kestrin VQS needs your password to read the agent configuration.");
  EXPECT_EQ(Copy(), "server_ip root-only\n");
  EXPECT_EQ(controller->baseline(), "server_ip root-only\n");
  EXPECT_THAT(tools->opened, ElementsAre(paths.editCopyPath));
  EXPECT_FALSE(PathExists(staging));
}

TEST_F(ControllerTest, ALinkPlantedAtTheWorkingCopyDuringTheDialogIsNotFollowed) {
  files->unreadable.insert(paths.confPath);
  std::string victim = dir.WriteFile("victim", "precious\n");
  service->admin = [&](const std::string& command) {
    std::string staging = StagingDirOf(command);
    dir.WriteFile(staging.substr(dir.Path("").size()) + "/kestrin_agent.conf", "server_ip root-only\n");
    EXPECT_EQ(::symlink(victim.c_str(), paths.editCopyPath.c_str()), 0);
    return true;
  };
  controller->EditConfiguration();
  dispatcher.FinishAll();
  EXPECT_EQ(ReadFileOrEmpty(victim), "precious\n");
  EXPECT_FALSE(controller->baseline().has_value());
  EXPECT_THAT(tools->opened, IsEmpty());
}

TEST_F(ControllerTest, ACancelledReadLeavesNoBaseline) {
  files->unreadable.insert(paths.confPath);
  service->admin = [](const std::string&) { return false; };
  controller->EditConfiguration();
  dispatcher.FinishAll();
  EXPECT_FALSE(controller->baseline().has_value());
  EXPECT_THAT(tools->opened, IsEmpty());
  EXPECT_EQ(logged.size(), 1u);
}

TEST_F(ControllerTest, AFailedCopyIsSilent) {
  files->uncreatable.insert(paths.editCopyPath);
  controller->EditConfiguration();
  EXPECT_FALSE(controller->baseline().has_value());
  EXPECT_THAT(tools->opened, IsEmpty());
  EXPECT_THAT(service->admin_calls, IsEmpty());
}

TEST_F(ControllerTest, ApplyWritesPendingEditsAndRestarts) {
  controller->ApplyConfiguration();  // nothing copied yet
  controller->EditConfiguration();
  controller->ApplyConfiguration();  // nothing edited yet
  EXPECT_TRUE(dispatcher.pending.empty());

  EditCopy("server_ip new\n");
  controller->ApplyConfiguration();
  dispatcher.FinishAll();
  ASSERT_EQ(service->admin_calls.size(), 1u);
  const std::string& command = service->admin_calls[0].command;
  EXPECT_EQ(command, ApplyCommand(service->tools(), paths.confPath, paths.editCopyPath, Sha256Hex("server_ip new\n"),
                                  StagingDirOf(command), "start-agent"));
  EXPECT_EQ(service->admin_calls[0].prompt,
            "Kestrin VQS needs your password to apply the configuration and restart the agent service.");
  EXPECT_EQ(controller->baseline(), "server_ip new\n");
  EXPECT_FALSE(menus.back().applyEnabled);  // until the copy changes again
  EditCopy("server_ip newer\n");
  EXPECT_TRUE(ApplyEnabled());
}

TEST_F(ControllerTest, AFailedApplyKeepsThePendingEdits) {
  controller->EditConfiguration();
  EditCopy("server_ip new\n");
  service->admin = [](const std::string&) { return false; };
  controller->ApplyConfiguration();
  dispatcher.FinishAll();
  EXPECT_EQ(controller->baseline(), "server_ip a\n");
  EXPECT_TRUE(menus.back().applyEnabled);
  EXPECT_THAT(logged, ElementsAre("Kestrin VQS tray: the service change did not complete"));
}

TEST_F(ControllerTest, ResultsAfterTheControllerIsGoneAreDropped) {
  controller->EditConfiguration();
  EditCopy("server_ip new\n");
  controller->ApplyConfiguration();
  controller.reset();
  size_t menus_before = menus.size();
  dispatcher.FinishAll();  // the command still runs; its result has no one to go to
  EXPECT_EQ(service->admin_calls.size(), 1u);
  EXPECT_EQ(menus.size(), menus_before);
}

TEST_F(ControllerTest, EditIsEnabledOnlyWithAConfigurationFile) {
  EXPECT_TRUE(controller->Refresh().editEnabled);
  ::unlink(paths.confPath.c_str());
  EXPECT_FALSE(controller->Refresh().editEnabled);
}

}  // namespace
}  // namespace kestrin::tray
