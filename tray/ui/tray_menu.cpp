#include "tray/ui/tray_menu.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <thread>

#include "desktop/app_style.h"
#include "desktop/user_dirs.h"
#include "tray/core/system_log.h"

namespace kestrin::tray {

QtDispatcher::QtDispatcher(QObject* parent) : QObject(parent), receiver_(std::make_shared<Receiver>()) {
  receiver_->object = this;
}

QtDispatcher::~QtDispatcher() {
  std::lock_guard<std::mutex> lock(receiver_->mu);
  receiver_->object = nullptr;
}

void QtDispatcher::RunInBackground(std::function<bool()> work, std::function<void(bool)> done) {
  // Detached: a password dialog may stay open while the program quits.
  std::thread([receiver = receiver_, work = std::move(work), done = std::move(done)]() mutable {
    bool ok = work();
    std::lock_guard<std::mutex> lock(receiver->mu);
    if (receiver->object == nullptr) return;
    QMetaObject::invokeMethod(
        receiver->object, [done = std::move(done), ok] { done(ok); }, Qt::QueuedConnection);
  }).detach();
}

void QtDispatcher::RunRepeating(std::chrono::milliseconds interval, std::function<void()> tick) {
  auto* timer = new QTimer(this);
  timer->setInterval(static_cast<int>(interval.count()));
  connect(timer, &QTimer::timeout, this, std::move(tick));
  timer->start();
}

QIcon StatusIcon(const QString& icon_path) {
  QPixmap image;
  if (QFileInfo::exists(icon_path) && image.load(icon_path)) {
    QIcon icon(image.scaled(36, 36, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // A template image: macOS draws it in the menu bar's own colour.
    icon.setIsMask(true);
    return icon;
  }
  QPixmap text(72, 36);
  text.fill(Qt::transparent);
  QPainter painter(&text);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(22);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(text.rect(), Qt::AlignCenter, "KVQS");
  painter.end();
  return QIcon(text);
}

QIcon DimmedIcon(const QIcon& icon) {
  QIcon dimmed;
  for (QSize size : {QSize(36, 36), QSize(72, 36), QSize(18, 18)}) {
    QPixmap source = icon.pixmap(size);
    if (source.isNull()) continue;
    QPixmap faded(source.size());
    faded.fill(Qt::transparent);
    QPainter painter(&faded);
    painter.setOpacity(0.4);
    painter.drawPixmap(0, 0, source);
    painter.end();
    dimmed.addPixmap(faded);
  }
  dimmed.setIsMask(icon.isMask());
  return dimmed;
}

TrayMenu::TrayMenu(TrayController& controller, const QString& version_line, const QIcon& icon, QObject* parent)
    : QObject(parent), controller_(controller), menu_(std::make_unique<QMenu>()), icon_(icon),
      dimmedIcon_(DimmedIcon(icon)) {
  items_.version = menu_->addAction(version_line);
  items_.version->setEnabled(false);
  items_.state = menu_->addAction(QString());
  items_.state->setEnabled(false);
  menu_->addSeparator();
  items_.start = menu_->addAction("Start service", this, [this] { controller_.StartService(); });
  items_.stop = menu_->addAction("Stop service", this, [this] { controller_.StopService(); });
  items_.restart = menu_->addAction("Restart service", this, [this] { controller_.RestartService(); });
  menu_->addSeparator();
  items_.edit = menu_->addAction(QString::fromUtf8("Edit configuration\u2026"), this,
                                 [this] { controller_.EditConfiguration(); });
  items_.apply = menu_->addAction("Apply configuration and restart", this,
                                  [this] { controller_.ApplyConfiguration(); });
  menu_->addSeparator();
  items_.quit = menu_->addAction("Quit", qApp, &QCoreApplication::quit);
  items_.quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // The state is read afresh whenever the menu opens.
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] { controller_.Refresh(); });

  // Dimmed until the first refresh finds the service running.
  statusItem_ = new QSystemTrayIcon(dimmedIcon_, this);
  statusItem_->setToolTip("Kestrin VQS");
  statusItem_->setContextMenu(menu_.get());
  // macOS opens the menu on a click by itself; elsewhere a left click does too.
  if (QGuiApplication::platformName() != "cocoa") {
    connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
    });
  }
  controller_.SetMenuListener([this](const MenuState& state) { Render(state); });
}

TrayMenu::~TrayMenu() { controller_.SetMenuListener(nullptr); }

void TrayMenu::Render(const MenuState& state) {
  items_.state->setText(QString::fromStdString(state.stateTitle));
  items_.start->setEnabled(state.startEnabled);
  items_.stop->setEnabled(state.stopEnabled);
  items_.restart->setEnabled(state.restartEnabled);
  items_.edit->setEnabled(state.editEnabled);
  items_.apply->setEnabled(state.applyEnabled);
  if (state.dimmed != dimmed_) statusItem_->setIcon(state.dimmed ? dimmedIcon_ : icon_);
  dimmed_ = state.dimmed;
}

int RunTray(QApplication& app) {
  app.setQuitOnLastWindowClosed(false);
  desktop::UseAccessoryActivationPolicy();

  auto tools = std::make_shared<desktop::OsToolRunner>();
  auto files = std::make_shared<desktop::OsFiles>();
  QtDispatcher dispatcher;
  TrayController::Seams seams;
  seams.service = DefaultServiceManager(tools, files);
  seams.tools = tools;
  seams.files = files;
  seams.dispatcher = &dispatcher;
  seams.systemLog = WriteSystemLog;
  seams.uid = static_cast<unsigned>(::getuid());
  TrayController controller(TrayPaths::Installed(), seams);

  QString version = QString::fromStdString(agentVersion(*tools, controller.paths().agentBinary));
  TrayMenu menu(controller, version,
                StatusIcon(QString::fromStdString(desktop::ResourcePath("kestrinvqs_icon.png"))));
  controller.Start();
  menu.statusItem()->show();
  return app.exec();
}

}  // namespace kestrin::tray
