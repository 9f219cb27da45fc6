// The setup window's modes and its draft of the whole configuration file.
//
// Form mode: Apply prints the form's settings. Edit mode: the user edits a draft
// (the template with the form's settings applied) in a text editor, and Apply
// prints that file. The draft exists only in edit mode and never outlives the
// process: leaving edit mode, Apply, Skip, closing the window and the session's
// end all remove it.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "desktop/files.h"
#include "desktop/tools.h"
#include "setup/core/form.h"

namespace kestrin::setup {

// The folder the package installs the setup window's files into.
inline constexpr std::string_view kSetupFolder = "/usr/local/share/kestrin_agent/setup";

struct SetupPaths {
  // A complete agent configuration file, the draft's starting point.
  std::string templatePath;
  // The shell library that defines kvqs_set_conf.
  std::string libraryPath;
  // The draft the user edits.
  std::string draftPath;
  std::string bash = "/bin/bash";

  // The installed files and the user's working copy.
  static SetupPaths Installed();
};

// Exit statuses of the program.
inline constexpr int kExitApplied = 0;
inline constexpr int kExitSkipped = 1;

class SetupSession {
 public:
  SetupSession(SetupPaths paths, desktop::Files& files, desktop::ToolRunner& tools);
  ~SetupSession();
  SetupSession(const SetupSession&) = delete;
  SetupSession& operator=(const SetupSession&) = delete;

  bool editing() const { return editing_; }
  bool applied() const { return applied_; }
  const SetupPaths& paths() const { return paths_; }

  // Apply is enabled in edit mode, and in form mode while the form is complete.
  bool ApplyEnabled(const FormValues& form) const;

  // Makes a fresh draft from the template, sets the form's settings in it through
  // kvqs_set_conf (every value a separate argument, never script text), enters edit
  // mode and opens the draft in the text editor. On an error the draft is removed
  // and the session stays in form mode.
  Status StartEditing(const FormValues& form);
  // Back to form mode; the draft and its edits are discarded.
  void StopEditing();

  // The program's output on Apply: the form's settings, or the edited file. Nothing
  // when the form is incomplete (form mode); an error when the draft cannot be read
  // (edit mode), and the session stays as it is. Otherwise the session is done: the
  // draft is removed and the program ends with kExitApplied after printing.
  Result<std::optional<std::string>> Apply(const FormValues& form);

  // Skip, or the window closed before Apply: removes the draft.
  void Abandon();

 private:
  void RemoveDraft();

  SetupPaths paths_;
  desktop::Files& files_;
  desktop::ToolRunner& tools_;
  bool editing_ = false;
  bool applied_ = false;
};

}  // namespace kestrin::setup
