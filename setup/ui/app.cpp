#include "setup/ui/app.h"

#include <QApplication>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <cstdio>

#include "desktop/app_style.h"
#include "desktop/files.h"
#include "desktop/tools.h"
#include "setup/core/cleanup.h"
#include "setup/ui/setup_window.h"

namespace kestrin::setup {

namespace {

std::vector<std::string> PreferredLanguages() {
  std::vector<std::string> languages;
  for (const QString& language : QLocale::system().uiLanguages()) languages.push_back(language.toStdString());
  return languages;
}

}  // namespace

int RunSetupWindow(QApplication& app) {
  // Only Apply, Skip and the close button end the program, each with its status.
  app.setQuitOnLastWindowClosed(false);
  desktop::UseAccessoryActivationPolicy();

  SetupPaths paths = SetupPaths::Installed();
  RemoveFileOnTerminationSignals(paths.draftPath);
  desktop::OsFiles files;
  desktop::OsToolRunner tools;
  SetupSession session(paths, files, tools);
  Texts texts(PreferredLanguages());

  SetupWindow* window = nullptr;
  SetupWindow::Hooks hooks;
  hooks.alert = [&](const QString& message) { QMessageBox::warning(window, QString(), message); };
  hooks.print = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  hooks.log = [](std::string_view line) {
    std::fprintf(stderr, "kestrin_setup: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  hooks.finish = [](int status) { QCoreApplication::exit(status); };

  SetupWindow setup_window(texts, session, hooks);
  window = &setup_window;
  setup_window.show();
  desktop::ActivateIgnoringOtherApps();
  setup_window.raise();
  setup_window.activateWindow();
  setup_window.controls().server->setFocus();
  return app.exec();
}

}  // namespace kestrin::setup
