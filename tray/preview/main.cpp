// tray_preview running|stopped [icon.png]: shows the menu-bar item of KestrinTray
// with the service in the given state and opens its menu, so that the screenshot
// script can take a picture. Nothing is run with administrator rights.
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstring>

#include "desktop/testing/fakes.h"
#include "tray/testing/fakes.h"
#include "tray/ui/tray_menu.h"

namespace {

// Every file exists, so Edit is enabled as on an installed Mac.
class InstalledFiles : public kestrin::desktop::OsFiles {
 public:
  bool Exists(const std::string&) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrin::tray;
  QApplication app(argc, argv);
  bool running = argc > 1 && std::strcmp(argv[1], "running") == 0;
  QString icon_path = QString::fromLocal8Bit(argc > 2 ? argv[2] : "");

  auto service = std::make_shared<testing::FakeService>();
  service->state = running ? ServiceState::kRunning : ServiceState::kStopped;
  testing::FakeDispatcher dispatcher;
  TrayController::Seams seams;
  seams.service = service;
  seams.tools = std::make_shared<kestrin::desktop::testing::FakeToolRunner>();
  seams.files = std::make_shared<InstalledFiles>();
  seams.dispatcher = &dispatcher;
  TrayController controller(TrayPaths::Installed(), seams);
  TrayMenu menu(controller, "Kestrin VQS agent 1.0.0", StatusIcon(icon_path));
  controller.Start();
  menu.statusItem()->show();

  // Once the tray host has taken the icon, open the menu under it.
  QTimer::singleShot(1500, [&] {
    QRect icon = menu.statusItem()->geometry();
    QPoint at = icon.isValid() ? icon.bottomLeft() : QPoint(app.primaryScreen()->geometry().right() - 260, 28);
    menu.menu()->popup(at);
  });
  return app.exec();
}
