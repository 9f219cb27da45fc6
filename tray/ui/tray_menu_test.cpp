// The status item's menu on the offscreen platform: its items, their order and
// which are enabled in each service state.
#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include "common/testing/test_util.h"
#include "desktop/testing/fakes.h"
#include "tray/testing/fakes.h"
#include "tray/ui/tray_menu.h"

namespace kestrin::tray {

struct MenuEnv {
  kestrin::testing::TempDir dir;
  std::shared_ptr<testing::FakeService> service = std::make_shared<testing::FakeService>();
  std::shared_ptr<desktop::testing::FakeToolRunner> tools = std::make_shared<desktop::testing::FakeToolRunner>();
  testing::FakeDispatcher dispatcher;
  TrayPaths paths;
  std::unique_ptr<TrayController> controller;
  std::unique_ptr<TrayMenu> menu;

  explicit MenuEnv(const QString& icon_path = QString()) {
    paths.confPath = dir.WriteFile("kestrin_agent.conf", "server_ip a\n");
    paths.editCopyPath = dir.Path("KestrinVQS/kestrin_agent.conf");
    TrayController::Seams seams;
    seams.service = service;
    seams.tools = tools;
    seams.files = std::make_shared<desktop::OsFiles>();
    seams.dispatcher = &dispatcher;
    controller = std::make_unique<TrayController>(paths, seams);
    menu = std::make_unique<TrayMenu>(*controller, "Kestrin VQS agent 1.2.3", StatusIcon(icon_path));
  }
  const TrayMenu::Items& items() const { return menu->items(); }
};

class TrayMenuTest : public QObject {
  Q_OBJECT

 private slots:
  void itemsInTheirOrder() {
    MenuEnv env;
    QStringList texts;
    for (QAction* action : env.menu->menu()->actions()) texts << (action->isSeparator() ? "-" : action->text());
    QCOMPARE(texts, (QStringList{"Kestrin VQS agent 1.2.3", "", "-", "Start service", "Stop service",
                                 "Restart service", "-", QString::fromUtf8("Edit configuration\u2026"),
                                 "Apply configuration and restart", "-", "Quit"}));
    QVERIFY(!env.items().version->isEnabled());
    QVERIFY(!env.items().state->isEnabled());
    QCOMPARE(env.items().quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    for (QAction* action : env.menu->menu()->actions()) {
      if (action != env.items().quit) QVERIFY(action->shortcut().isEmpty());
    }
  }

  void itemsEnabledPerState_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("start");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<bool>("dimmed");
    QTest::newRow("running") << int(ServiceState::kRunning) << "Service: running" << false << true << true << false;
    QTest::newRow("stopped") << int(ServiceState::kStopped) << "Service: stopped" << true << false << true << true;
    QTest::newRow("not installed") << int(ServiceState::kNotInstalled) << "Service: not installed" << false << false
                                   << false << true;
  }
  void itemsEnabledPerState() {
    QFETCH(int, state);
    QFETCH(QString, title);
    QFETCH(bool, start);
    QFETCH(bool, stop);
    QFETCH(bool, restart);
    QFETCH(bool, dimmed);
    MenuEnv env;
    env.service->state = static_cast<ServiceState>(state);
    env.controller->Start();
    QCOMPARE(env.items().state->text(), title);
    QCOMPARE(env.items().start->isEnabled(), start);
    QCOMPARE(env.items().stop->isEnabled(), stop);
    QCOMPARE(env.items().restart->isEnabled(), restart);
    QVERIFY(env.items().edit->isEnabled());
    QVERIFY(!env.items().apply->isEnabled());
    QCOMPARE(env.menu->dimmed(), dimmed);
    QVERIFY(!env.items().quit->shortcut().isEmpty() && env.items().quit->isEnabled());
  }

  void openingTheMenuRereadsTheState() {
    MenuEnv env;
    env.controller->Start();
    QVERIFY(env.items().start->isEnabled());
    env.service->state = ServiceState::kRunning;
    env.menu->menu()->popup(QPoint(10, 10));
    QVERIFY(QTest::qWaitForWindowExposed(env.menu->menu()));
    QCOMPARE(env.items().state->text(), QString("Service: running"));
    QVERIFY(env.items().stop->isEnabled());
    QVERIFY(!env.menu->dimmed());
    env.menu->menu()->hide();
  }

  void itemsDriveTheController() {
    MenuEnv env;
    env.controller->Start();
    env.items().start->trigger();
    env.items().edit->trigger();  // a readable configuration: copied and opened
    env.dispatcher.FinishAll();
    QCOMPARE(env.service->admin_calls.size(), size_t(1));
    QCOMPARE(env.service->admin_calls[0].command, std::string("start-agent"));
    QCOMPARE(env.tools->opened.size(), size_t(1));

    env.dir.WriteFile("KestrinVQS/kestrin_agent.conf", "server_ip edited\n");
    env.controller->Refresh();
    QVERIFY(env.items().apply->isEnabled());
    env.items().apply->trigger();
    env.dispatcher.FinishAll();
    QVERIFY(!env.items().apply->isEnabled());
  }

  void aMissingIconShowsTheTextKvqs() {
    MenuEnv missing(QStringLiteral("/no/such/kestrinvqs_icon.png"));
    QVERIFY(!missing.menu->statusItem()->icon().isNull());
    MenuEnv real(QString::fromStdString(kestrin::testing::SourceDir() + "/tray/kestrinvqs_icon.png"));
    QVERIFY(real.menu->statusItem()->icon().isMask());
    QVERIFY(!missing.menu->statusItem()->icon().isMask());
  }
};

}  // namespace kestrin::tray

QTEST_MAIN(kestrin::tray::TrayMenuTest)
#include "tray_menu_test.moc"
