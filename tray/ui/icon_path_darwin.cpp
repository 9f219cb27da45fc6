// macOS: the Resources folder of the application bundle.
#include <QCoreApplication>

#include "tray/ui/tray_menu.h"

namespace kestrin::tray {

QString TrayIconPath() { return QCoreApplication::applicationDirPath() + "/../Resources/kestrinvqs_icon.png"; }

}  // namespace kestrin::tray
