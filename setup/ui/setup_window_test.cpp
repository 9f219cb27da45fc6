// The setup window on the offscreen platform: its controls, tab order, default
// button, the advanced section and edit mode.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <optional>

#include "common/testing/test_util.h"
#include "desktop/testing/fakes.h"
#include "setup/ui/setup_window.h"

namespace kestrin::setup {

// One window with scripted files and tools and recorded hooks.
struct WindowEnv {
  kestrin::testing::TempDir dir;
  desktop::testing::FaultyFiles files;
  desktop::testing::FakeToolRunner tools;
  SetupPaths paths;
  Texts texts{{"en-US"}};
  std::optional<SetupSession> session;
  std::optional<SetupWindow> window;
  QStringList alerts;
  std::string printed;
  std::vector<int> statuses;

  explicit WindowEnv(std::vector<std::string> languages = {"en-US"}) : texts(std::move(languages)) {
    paths.templatePath = dir.WriteFile("kestrin_agent.conf", "server_ip localhost\n");
    paths.libraryPath = dir.Path("kestrin_conf_lib.sh");
    paths.draftPath = dir.Path("tmp/KestrinVQS/kestrin_agent.conf");
    session.emplace(paths, files, tools);
    SetupWindow::Hooks hooks;
    hooks.alert = [this](const QString& text) { alerts << text; };
    hooks.print = [this](std::string_view text) { printed += text; };
    hooks.log = [](std::string_view) {};
    hooks.finish = [this](int status) { statuses.push_back(status); };
    window.emplace(texts, *session, hooks);
    window->show();
    (void)QTest::qWaitForWindowExposed(&*window);
  }
  const SetupWindow::Controls& c() const { return window->controls(); }
  bool draftExists() const { return kestrin::testing::ReadFileOrEmpty(paths.draftPath) != ""; }
};

class SetupWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void showsTheFormInTheUsersLanguage() {
    WindowEnv env({"es-MX", "en"});
    QCOMPARE(env.window->windowTitle(), QString("Configuración de Kestrin VQS Endpoint"));
    QCOMPARE(env.c().applyButton->text(), QString("Aplicar"));
    QCOMPARE(env.c().server->placeholderText(), QString("Nombre de host o dirección IP (obligatorio)"));
    QCOMPARE(env.c().groupPassword->echoMode(), QLineEdit::Password);
    QCOMPARE(env.c().corvellePassword->echoMode(), QLineEdit::Password);
    QVERIFY(env.c().remote->isChecked());
    QVERIFY(env.c().xml->isChecked());
    QVERIFY(!env.c().ssl->isChecked());
    QVERIFY(!env.c().rmm->isChecked());
    QCOMPARE(env.c().server->width(), 340);
    QVERIFY(env.c().server->hasFocus());
  }

  void applyIsTheDefaultButtonAndFollowsTheForm() {
    WindowEnv env;
    QVERIFY(env.c().applyButton->isDefault());
    QVERIFY(!env.c().applyButton->isEnabled());
    QTest::keyClicks(env.c().server, "monitor.example.com");
    QVERIFY(env.c().applyButton->isEnabled());
    env.c().interval->setText("0");
    QVERIFY(!env.c().applyButton->isEnabled());
    env.c().interval->clear();
    QVERIFY(env.c().applyButton->isEnabled());

    // Return in a text field presses Apply: three lines and status 0.
    QTest::keyClick(env.c().group, Qt::Key_Return);
    QCOMPARE(env.printed, std::string("server_ip=monitor.example.com\nremote_config=1\nxml_buffer=1\n"));
    QCOMPARE(env.statuses, std::vector<int>{kExitApplied});
    env.window->close();  // closing after Apply changes nothing
    QCOMPARE(env.statuses, std::vector<int>{kExitApplied});
  }

  void theAdvancedSectionOpensAndCloses() {
    WindowEnv env;
    const QList<QWidget*> advanced = {env.c().name, env.c().alias, env.c().secondary, env.c().interval,
                                      env.c().groupPassword, env.c().corvellePassword, env.c().ssl,
                                      env.c().xml, env.c().rmm, env.c().editButton};
    auto allVisible = [&](bool visible) {
      for (QWidget* w : advanced) {
        if (w->isVisible() != visible) return false;
      }
      return true;
    };
    QVERIFY(allVisible(false));
    int closedHeight = env.window->height();

    QTest::mouseClick(env.c().disclosure, Qt::LeftButton);
    QVERIFY(env.c().disclosure->isChecked());
    QVERIFY(allVisible(true));
    QVERIFY(!env.c().note->isVisible());  // only in edit mode
    QVERIFY(env.window->height() > closedHeight);

    QTest::mouseClick(env.c().advancedTitle, Qt::LeftButton);  // the title toggles too
    QVERIFY(!env.c().disclosure->isChecked());
    QVERIFY(allVisible(false));
    QCOMPARE(env.window->height(), closedHeight);

    QTest::mouseClick(env.c().advancedTitle, Qt::LeftButton);
    QVERIFY(env.c().disclosure->isChecked());
    QVERIFY(allVisible(true));
  }

  void tabOrderFollowsTheForm() {
    WindowEnv env;
    env.c().disclosure->click();
    QList<QWidget*> seen;
    env.c().server->setFocus();
    for (int i = 0; i < 17; ++i) {
      seen << QApplication::focusWidget();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    const QList<QWidget*> want = {env.c().server,        env.c().group,      env.c().remote,
                                  env.c().name,          env.c().alias,      env.c().secondary,
                                  env.c().interval,      env.c().groupPassword, env.c().corvellePassword,
                                  env.c().ssl,           env.c().xml,        env.c().rmm,
                                  env.c().editButton,    env.c().disclosure, env.c().advancedTitle,
                                  env.c().skipButton,    env.c().server};  // Apply is off: skipped
    QCOMPARE(seen, want);
  }

  void editModeDisablesTheFormAndShowsTheNote() {
    WindowEnv env;
    env.c().disclosure->click();
    env.c().editButton->click();
    QVERIFY(env.session->editing());
    QVERIFY(env.draftExists());
    QCOMPARE(env.c().editButton->text(), QString("Use the form values instead"));
    QVERIFY(env.c().note->isVisible());
    QVERIFY(env.c().applyButton->isEnabled());  // even without a server
    for (QWidget* control : env.window->inputControls()) QVERIFY(!control->isEnabled());

    env.c().editButton->click();
    QVERIFY(!env.session->editing());
    QVERIFY(!env.draftExists());
    QCOMPARE(env.c().editButton->text(), QString("Edit configuration file\u2026"));
    QVERIFY(!env.c().note->isVisible());
    QVERIFY(env.c().name->isVisible());
    QVERIFY(!env.c().applyButton->isEnabled());
    for (QWidget* control : env.window->inputControls()) QVERIFY(control->isEnabled());
  }

  void aFailedDraftShowsTheAlertAndKeepsTheForm() {
    WindowEnv env;
    env.files.unreadable.insert(env.paths.templatePath);
    env.c().disclosure->click();
    env.c().editButton->click();
    QCOMPARE(env.alerts, QStringList{"The configuration file could not be prepared."});
    QVERIFY(!env.session->editing());
    QVERIFY(env.c().server->isEnabled());
    QVERIFY(env.statuses.empty());
  }

  void applyInEditModePrintsTheFile() {
    WindowEnv env;
    env.c().disclosure->click();
    env.c().editButton->click();
    env.dir.WriteFile("tmp/KestrinVQS/kestrin_agent.conf", "server_ip edited\n");
    env.c().applyButton->click();
    QCOMPARE(env.printed, std::string("# kestrin-setup:full-conf\nserver_ip edited\n"));
    QCOMPARE(env.statuses, std::vector<int>{kExitApplied});
    QVERIFY(!env.draftExists());
  }

  void skipAndCloseEndWithStatusOneAndNoDraft() {
    {
      WindowEnv env;
      env.c().disclosure->click();
      env.c().editButton->click();
      env.window->close();
      QCOMPARE(env.statuses, std::vector<int>{kExitSkipped});
      QVERIFY(env.printed.empty());
      QVERIFY(!env.draftExists());
    }
    {
      WindowEnv env;
      env.c().server->setText("monitor.example.com");
      env.c().skipButton->click();
      QCOMPARE(env.statuses, std::vector<int>{kExitSkipped});
      QVERIFY(env.printed.empty());
    }
    {
      WindowEnv env;
      QTest::keyClick(&*env.window, Qt::Key_Escape);
      QCOMPARE(env.statuses, std::vector<int>{kExitSkipped});
    }
  }
};

}  // namespace kestrin::setup

QTEST_MAIN(kestrin::setup::SetupWindowTest)
#include "setup_window_test.moc"
