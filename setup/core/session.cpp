#include "setup/core/session.h"

#include <cstdio>

#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"
#include "desktop/user_dirs.h"

namespace kestrin::setup {

namespace {

// The library is sourced from its path ($0) and the three values arrive as $1 to $3.
constexpr const char* kSetConfScript = ". \"$0\" && kvqs_set_conf \"$1\" \"$2\" \"$3\"";

}  // namespace

SetupPaths SetupPaths::Installed() {
  SetupPaths paths;
  paths.templatePath = paths::Join({kSetupFolder, "kestrin_agent.conf"});
  paths.libraryPath = paths::Join({kSetupFolder, "kestrin_conf_lib.sh"});
  paths.draftPath = desktop::WorkingCopyPath();
  return paths;
}

SetupSession::SetupSession(SetupPaths paths, desktop::Files& files, desktop::ToolRunner& tools)
    : paths_(std::move(paths)), files_(files), tools_(tools) {}

SetupSession::~SetupSession() {
  if (editing_) RemoveDraft();
}

bool SetupSession::ApplyEnabled(const FormValues& form) const { return editing_ || isComplete(form); }

Status SetupSession::StartEditing(const FormValues& form) {
  if (editing_) return OkStatus();
  files_.MakePrivateDirs(paths::Dir(paths_.draftPath));
  RemoveDraft();
  auto content = files_.Read(paths_.templatePath);
  if (!content) return Errorf("read template %q", paths_.templatePath);
  if (!files_.CreatePrivate(paths_.draftPath, *content)) return Errorf("create draft %q", paths_.draftPath);
  for (const auto& [key, value] : formSettings(form)) {
    desktop::ToolOutcome outcome =
        tools_.Run(paths_.bash, {"-c", kSetConfScript, paths_.libraryPath, paths_.draftPath, key, value});
    if (!outcome.ok()) {
      RemoveDraft();
      std::string reason(TrimSpace(outcome.output));
      return Errorf("set %s in the draft: %s", key, reason.empty() ? Sprintf("exit status %d", outcome.status) : reason);
    }
  }
  editing_ = true;
  tools_.OpenInTextEditor(paths_.draftPath);
  return OkStatus();
}

void SetupSession::StopEditing() {
  if (!editing_) return;
  editing_ = false;
  RemoveDraft();
}

Result<std::optional<std::string>> SetupSession::Apply(const FormValues& form) {
  std::string output;
  if (editing_) {
    auto draft = files_.Read(paths_.draftPath);
    if (!draft) return Errorf("read draft %q", paths_.draftPath);
    output = EditedOutput(*draft);
  } else {
    if (!isComplete(form)) return std::optional<std::string>();
    output = FormOutput(formSettings(form));
  }
  applied_ = true;
  editing_ = false;
  RemoveDraft();
  return std::optional<std::string>(std::move(output));
}

void SetupSession::Abandon() {
  editing_ = false;
  RemoveDraft();
}

void SetupSession::RemoveDraft() { files_.Remove(paths_.draftPath); }

}  // namespace kestrin::setup
