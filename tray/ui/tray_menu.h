// The status item and its menu: a thin Qt layer over TrayController.
#pragma once

#include <QIcon>
#include <QObject>
#include <memory>
#include <mutex>
#include <string>

#include "tray/core/controller.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kestrin::tray {

// Timers on the main thread, and background threads that hand their results back
// to the main thread. Results that arrive after the dispatcher is gone are dropped.
class QtDispatcher : public QObject, public Dispatcher {
 public:
  explicit QtDispatcher(QObject* parent = nullptr);
  ~QtDispatcher() override;
  void RunInBackground(std::function<bool()> work, std::function<void(bool)> done) override;
  void RunRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override;

 private:
  struct Receiver {
    std::mutex mu;
    QObject* object = nullptr;  // guarded by mu; null once the dispatcher is gone
  };
  std::shared_ptr<Receiver> receiver_;
};

// The icon resource when it loads (18 x 18 points), else the text "KVQS" drawn as
// an icon; a status item shows only images.
QIcon StatusIcon(const QString& icon_path);
// The same icon faded, for a service that does not run.
QIcon DimmedIcon(const QIcon& icon);

class TrayMenu : public QObject {
  Q_OBJECT

 public:
  TrayMenu(TrayController& controller, const QString& version_line, const QIcon& icon, QObject* parent = nullptr);
  ~TrayMenu() override;

  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* statusItem() const { return statusItem_; }
  bool dimmed() const { return dimmed_; }

  struct Items {
    QAction* version = nullptr;
    QAction* state = nullptr;
    QAction* start = nullptr;
    QAction* stop = nullptr;
    QAction* restart = nullptr;
    QAction* edit = nullptr;
    QAction* apply = nullptr;
    QAction* quit = nullptr;
  };
  const Items& items() const { return items_; }

  // Shows the menu's state.
  void Render(const MenuState& state);

 private:
  TrayController& controller_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* statusItem_ = nullptr;
  QIcon icon_;
  QIcon dimmedIcon_;
  bool dimmed_ = true;
  Items items_;
};

// The whole program after the single-instance check: real seams, menu, timer and
// the event loop. Returns the exit status.
int RunTray(class QApplication& app);

}  // namespace kestrin::tray
