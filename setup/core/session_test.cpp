#include "setup/core/session.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/test_util.h"
#include "desktop/testing/fakes.h"

namespace kestrin::setup {
namespace {

using desktop::testing::FakeToolRunner;
using desktop::testing::FaultyFiles;
using kestrin::testing::ReadFileOrEmpty;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kTemplate = "# template\nserver_ip localhost\n";

// Paths in a fresh directory, real files with faults on demand, scripted tools.
struct SessionEnv {
  kestrin::testing::TempDir dir;
  FaultyFiles files;
  FakeToolRunner tools;
  SetupPaths paths;
  FormValues form;

  SessionEnv() {
    paths.templatePath = dir.WriteFile("share/kestrin_agent.conf", kTemplate);
    paths.libraryPath = dir.Path("share/kestrin_conf_lib.sh");
    paths.draftPath = dir.Path("tmp/KestrinVQS/kestrin_agent.conf");
    form.server = "monitor.example.com";
  }
  bool DraftExists() const {
    struct stat st {};
    return ::lstat(paths.draftPath.c_str(), &st) == 0;
  }
};

struct SessionFixture : ::testing::Test, SessionEnv {};

TEST_F(SessionFixture, StartEditingFillsAPrivateDraftThroughTheLibrary) {
  SetupSession session(paths, files, tools);
  form.group = "it's \"$HOME\"";
  ASSERT_TRUE(session.StartEditing(form).ok());

  EXPECT_TRUE(session.editing());
  EXPECT_EQ(ReadFileOrEmpty(paths.draftPath), kTemplate);
  struct stat st {};
  ASSERT_EQ(::stat(paths.draftPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Path("tmp/KestrinVQS").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One bash run per setting; the values are arguments after the fixed script.
  ASSERT_EQ(tools.calls.size(), 4u);
  const std::string script = ". \"$0\" && kvqs_set_conf \"$1\" \"$2\" \"$3\"";
  EXPECT_EQ(tools.calls[0].program, "/bin/bash");
  EXPECT_THAT(tools.calls[0].args,
              ElementsAre("-c", script, paths.libraryPath, paths.draftPath, "server_ip", "monitor.example.com"));
  EXPECT_THAT(tools.calls[2].args,
              ElementsAre("-c", script, paths.libraryPath, paths.draftPath, "group", "it's \"$HOME\""));
  EXPECT_THAT(tools.opened, ElementsAre(paths.draftPath));

  // Apply no longer depends on the form.
  EXPECT_TRUE(session.ApplyEnabled(FormValues{}));
  EXPECT_FALSE(SetupSession(paths, files, tools).ApplyEnabled(FormValues{}));
}

TEST_F(SessionFixture, AFailedPreparationLeavesNoDraftAndStaysInFormMode) {
  struct Case {
    const char* what;
    std::function<void(SessionEnv&)> fault;
  };
  const Case cases[] = {
      {"template unreadable", [](SessionEnv& f) { f.files.unreadable.insert(f.paths.templatePath); }},
      {"draft not creatable", [](SessionEnv& f) { f.files.uncreatable.insert(f.paths.draftPath); }},
      {"library refuses a key",
       [](SessionEnv& f) {
         f.tools.handler = [](const FakeToolRunner::Call& call) {
           return call.args[4] == "remote_config" ? desktop::ToolOutcome{1, "kvqs_set_conf: refused\n"}
                                                  : desktop::ToolOutcome{0, ""};
         };
       }},
      {"bash cannot start",
       [](SessionEnv& f) { f.tools.outcomes["/bin/bash"] = desktop::ToolOutcome{-1, "exec: no bash"}; }},
  };
  for (const Case& c : cases) {
    SessionEnv f;
    c.fault(f);
    SetupSession session(f.paths, f.files, f.tools);
    Status started = session.StartEditing(f.form);
    EXPECT_FALSE(started.ok()) << c.what;
    EXPECT_FALSE(session.editing()) << c.what;
    EXPECT_FALSE(f.DraftExists()) << c.what;
    EXPECT_TRUE(f.tools.opened.empty()) << c.what;
  }
}

TEST_F(SessionFixture, TheLibrarysReasonReachesTheError) {
  tools.outcomes["/bin/bash"] = desktop::ToolOutcome{1, "kvqs_set_conf: the value of x is empty\n"};
  SetupSession session(paths, files, tools);
  Status started = session.StartEditing(form);
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.error().message(), HasSubstr("set server_ip in the draft: kvqs_set_conf: the value"));
}

TEST_F(SessionFixture, LeavingEditModeDiscardsTheDraftEveryTime) {
  SetupSession session(paths, files, tools);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(session.StartEditing(form).ok());
    EXPECT_TRUE(DraftExists());
    session.StopEditing();
    EXPECT_FALSE(session.editing());
    EXPECT_FALSE(DraftExists());
  }
}

TEST_F(SessionFixture, AnOldDraftIsReplaced) {
  dir.WriteFile("tmp/KestrinVQS/kestrin_agent.conf", "left over from an earlier run\n");
  SetupSession session(paths, files, tools);
  ASSERT_TRUE(session.StartEditing(form).ok());
  EXPECT_EQ(ReadFileOrEmpty(paths.draftPath), kTemplate);
}

TEST_F(SessionFixture, ApplyInEditModePrintsTheSavedDraft) {
  SetupSession session(paths, files, tools);
  ASSERT_TRUE(session.StartEditing(form).ok());
  dir.WriteFile("tmp/KestrinVQS/kestrin_agent.conf", "server_ip edited.example.com");  // saved by the editor
  auto output = session.Apply(FormValues{});
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->value(), "# kestrin-setup:full-conf\nserver_ip edited.example.com\n");
  EXPECT_TRUE(session.applied());
  EXPECT_FALSE(DraftExists());
}

TEST_F(SessionFixture, ADraftThatDisappearedKeepsTheWindowOpen) {
  SetupSession session(paths, files, tools);
  ASSERT_TRUE(session.StartEditing(form).ok());
  ::unlink(paths.draftPath.c_str());
  EXPECT_FALSE(session.Apply(form).ok());
  EXPECT_TRUE(session.editing());
  EXPECT_FALSE(session.applied());
}

TEST_F(SessionFixture, ApplyInFormMode) {
  SetupSession session(paths, files, tools);
  auto nothing = session.Apply(FormValues{});  // no server yet
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
  EXPECT_FALSE(session.applied());

  auto output = session.Apply(form);
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->value(), "server_ip=monitor.example.com\nremote_config=1\nxml_buffer=1\n");
  EXPECT_TRUE(session.applied());
  EXPECT_TRUE(tools.calls.empty());
}

TEST_F(SessionFixture, TheDraftNeverOutlivesTheSession) {
  {
    SetupSession session(paths, files, tools);
    ASSERT_TRUE(session.StartEditing(form).ok());
    session.Abandon();  // Skip or the window closed
    EXPECT_FALSE(DraftExists());
  }
  {
    SetupSession session(paths, files, tools);
    ASSERT_TRUE(session.StartEditing(form).ok());
  }
  EXPECT_FALSE(DraftExists());
}

}  // namespace
}  // namespace kestrin::setup
