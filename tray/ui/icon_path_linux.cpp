// Linux: beside the program.
#include <QCoreApplication>

#include "tray/ui/tray_menu.h"

namespace kestrin::tray {

QString TrayIconPath() { return QCoreApplication::applicationDirPath() + "/kestrinvqs_icon.png"; }

}  // namespace kestrin::tray
