// The setup window: a two-column form, an advanced section behind a disclosure
// triangle, Skip and Apply. A thin layer over SetupSession, which owns the modes and
// the draft.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/core/form.h"
#include "setup/core/session.h"
#include "setup/core/texts.h"

class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace kestrin::setup {

class SetupWindow : public QDialog {
  Q_OBJECT

 public:
  // How the window reaches outside itself; tests record these.
  struct Hooks {
    // A modal alert with one text.
    std::function<void(const QString&)> alert;
    // Writes to standard output and flushes.
    std::function<void(std::string_view)> print;
    // A line for whoever reads standard error (the installer's log).
    std::function<void(std::string_view)> log;
    // Ends the program with an exit status.
    std::function<void(int)> finish;
  };

  SetupWindow(const Texts& texts, SetupSession& session, Hooks hooks, QWidget* parent = nullptr);

  FormValues formValues() const;

  // The controls, for the program's tests.
  struct Controls {
    QLineEdit* server = nullptr;
    QLineEdit* group = nullptr;
    QCheckBox* remote = nullptr;
    QLineEdit* name = nullptr;
    QLineEdit* alias = nullptr;
    QLineEdit* secondary = nullptr;
    QLineEdit* interval = nullptr;
    QLineEdit* groupPassword = nullptr;
    QLineEdit* corvellePassword = nullptr;
    QCheckBox* ssl = nullptr;
    QCheckBox* xml = nullptr;
    QCheckBox* rmm = nullptr;
    QPushButton* editButton = nullptr;
    QLabel* note = nullptr;
    QToolButton* disclosure = nullptr;
    QPushButton* advancedTitle = nullptr;
    QPushButton* skipButton = nullptr;
    QPushButton* applyButton = nullptr;
  };
  const Controls& controls() const { return c_; }
  // The twelve input controls in their order.
  std::vector<QWidget*> inputControls() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Escape closes the window like its close button.
  void reject() override;

 private:
  void buildWindow();
  QLabel* note(std::string_view key);
  QLineEdit* textField(std::string_view placeholder_key);
  QCheckBox* checkbox(std::string_view key, bool checked);
  void controlTextDidChange();
  void toggleAdvanced();
  void toggleAdvancedFromTitle();
  void toggleEditing();
  void startEditing();
  void stopEditing();
  void apply();
  void skip();
  // Shows or hides the advanced rows; the note only in edit mode.
  void showAdvanced(bool open);
  // A window grown by the advanced section moves up when it would leave the screen.
  void keepOnScreen();
  void setControlsEnabled(bool enabled);
  // Ends the program once, with Apply's or Skip's status.
  void end(int status);
  QString text(std::string_view key) const;

  const Texts& texts_;
  SetupSession& session_;
  Hooks hooks_;
  Controls c_;
  QGridLayout* grid_ = nullptr;
  std::vector<int> advancedRows_;
  int noteRow_ = -1;
  bool ended_ = false;
};

}  // namespace kestrin::setup
