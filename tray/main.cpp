// KestrinTray: the menu-bar controller of the agent service. One instance per user;
// a second start ends at once with status 0.
#include <QApplication>

#include "common/sigpipe.h"
#include "tray/core/single_instance.h"
#include "tray/ui/tray_menu.h"

int main(int argc, char** argv) {
  kestrin::IgnoreSigpipe();
  kestrin::tray::SingleInstance instance(kestrin::tray::SingleInstance::DefaultLockPath());
  if (instance.AnotherIsRunning()) return 0;
  QApplication app(argc, argv);
  return kestrin::tray::RunTray(app);
}
