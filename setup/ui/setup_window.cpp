#include "setup/ui/setup_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

namespace kestrin::setup {

namespace {

constexpr int kFieldWidth = 340;
constexpr int kIntroWidth = 510;

std::string Std(const QString& text) { return text.toStdString(); }

}  // namespace

SetupWindow::SetupWindow(const Texts& texts, SetupSession& session, Hooks hooks, QWidget* parent)
    : QDialog(parent), texts_(texts), session_(session), hooks_(std::move(hooks)) {
  buildWindow();
}

QString SetupWindow::text(std::string_view key) const { return QString::fromStdString(texts_.text(key)); }

QLabel* SetupWindow::note(std::string_view key) {
  auto* label = new QLabel(text(key));
  label->setWordWrap(true);
  // A fixed width lets the layout know the wrapped label's height.
  label->setFixedWidth(kFieldWidth);
  QFont small = label->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  label->setFont(small);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
  label->setPalette(palette);
  return label;
}

QLineEdit* SetupWindow::textField(std::string_view placeholder_key) {
  auto* field = new QLineEdit;
  field->setFixedWidth(kFieldWidth);
  if (!placeholder_key.empty()) field->setPlaceholderText(text(placeholder_key));
  connect(field, &QLineEdit::textChanged, this, &SetupWindow::controlTextDidChange);
  return field;
}

QCheckBox* SetupWindow::checkbox(std::string_view key, bool checked) {
  auto* box = new QCheckBox(text(key));
  box->setChecked(checked);
  return box;
}

void SetupWindow::buildWindow() {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setWindowTitle(text("title"));
  resize(560, 300);

  c_.server = textField("serverPlaceholder");
  c_.group = textField("groupPlaceholder");
  c_.remote = checkbox("remote", true);
  c_.name = textField("");
  c_.alias = textField("");
  c_.secondary = textField("secondaryPlaceholder");
  c_.interval = textField("intervalPlaceholder");
  c_.groupPassword = textField("passwordPlaceholder");
  c_.groupPassword->setEchoMode(QLineEdit::Password);
  c_.corvellePassword = textField("passwordPlaceholder");
  c_.corvellePassword->setEchoMode(QLineEdit::Password);
  c_.ssl = checkbox("ssl", false);
  c_.xml = checkbox("xml", true);
  c_.rmm = checkbox("rmm", false);
  c_.editButton = new QPushButton(text("editFile"));
  connect(c_.editButton, &QPushButton::clicked, this, &SetupWindow::toggleEditing);
  c_.note = note("editedNote");

  grid_ = new QGridLayout;
  grid_->setHorizontalSpacing(10);
  grid_->setVerticalSpacing(8);
  grid_->setColumnMinimumWidth(1, kFieldWidth);
  int row = 0;
  auto add = [&](std::string_view label_key, QWidget* widget) {
    if (!label_key.empty()) {
      auto* label = new QLabel(text(label_key));
      label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      label->setBuddy(widget);
      grid_->addWidget(label, row, 0, Qt::AlignRight);
    }
    grid_->addWidget(widget, row, 1, Qt::AlignLeft);
    return row++;
  };
  add("server", c_.server);
  add("group", c_.group);
  // The checkbox and its explanation sit closer together than two rows.
  auto* remoteBox = new QWidget;
  auto* remoteLayout = new QVBoxLayout(remoteBox);
  remoteLayout->setContentsMargins(0, 0, 0, 0);
  remoteLayout->setSpacing(4);
  remoteLayout->addWidget(c_.remote);
  remoteLayout->addWidget(note("remoteHelp"));
  add("", remoteBox);
  advancedRows_ = {
      add("name", c_.name),
      add("alias", c_.alias),
      add("secondary", c_.secondary),
      add("interval", c_.interval),
      add("groupPassword", c_.groupPassword),
      add("corvellePassword", c_.corvellePassword),
      add("", c_.ssl),
      add("", c_.xml),
      add("", c_.rmm),
      add("", c_.editButton),
      add("", c_.note),
  };
  noteRow_ = advancedRows_.back();

  c_.disclosure = new QToolButton;
  c_.disclosure->setCheckable(true);
  c_.disclosure->setAutoRaise(true);
  c_.disclosure->setArrowType(Qt::RightArrow);
  c_.disclosure->setAccessibleName(text("advanced"));
  connect(c_.disclosure, &QToolButton::clicked, this, &SetupWindow::toggleAdvanced);
  c_.advancedTitle = new QPushButton(text("advanced"));
  c_.advancedTitle->setFlat(true);
  connect(c_.advancedTitle, &QPushButton::clicked, this, &SetupWindow::toggleAdvancedFromTitle);
  auto* toggleRow = new QHBoxLayout;
  toggleRow->setSpacing(6);
  toggleRow->addWidget(c_.disclosure);
  toggleRow->addWidget(c_.advancedTitle);
  toggleRow->addStretch();

  c_.skipButton = new QPushButton(text("skip"));
  connect(c_.skipButton, &QPushButton::clicked, this, &SetupWindow::skip);
  c_.applyButton = new QPushButton(text("apply"));
  connect(c_.applyButton, &QPushButton::clicked, this, &SetupWindow::apply);
  // Return always means Apply, wherever the focus is.
  for (QPushButton* button : {c_.editButton, c_.advancedTitle, c_.skipButton}) button->setAutoDefault(false);
  c_.applyButton->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  buttons->addStretch();
  buttons->addWidget(c_.skipButton);
  buttons->addWidget(c_.applyButton);

  auto* intro = new QLabel(text("intro"));
  intro->setWordWrap(true);
  intro->setFixedWidth(kIntroWidth);

  auto* form = new QVBoxLayout;  // the grid and its toggle, closer together
  form->setSpacing(8);
  form->addLayout(grid_);
  form->addLayout(toggleRow);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(24, 20, 24, 20);
  stack->setSpacing(16);
  stack->addWidget(intro, 0, Qt::AlignLeft);
  stack->addLayout(form);
  stack->addLayout(buttons);
  // The window always fits its content and cannot be resized by hand.
  stack->setSizeConstraint(QLayout::SetFixedSize);

  QWidget* order[] = {c_.server,      c_.group,      c_.remote,           c_.name,
                      c_.alias,       c_.secondary,  c_.interval,         c_.groupPassword,
                      c_.corvellePassword, c_.ssl,   c_.xml,              c_.rmm,
                      c_.editButton,  c_.disclosure, c_.advancedTitle,    c_.skipButton,
                      c_.applyButton};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

  showAdvanced(false);
  controlTextDidChange();
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  c_.server->setFocus();
}

std::vector<QWidget*> SetupWindow::inputControls() const {
  return {c_.server,    c_.group,         c_.remote,           c_.name, c_.alias, c_.secondary,
          c_.interval,  c_.groupPassword, c_.corvellePassword, c_.ssl,  c_.xml,   c_.rmm};
}

FormValues SetupWindow::formValues() const {
  FormValues form;
  form.server = Std(c_.server->text());
  form.group = Std(c_.group->text());
  form.remote = c_.remote->isChecked();
  form.name = Std(c_.name->text());
  form.alias = Std(c_.alias->text());
  form.secondary = Std(c_.secondary->text());
  form.interval = Std(c_.interval->text());
  form.groupPassword = Std(c_.groupPassword->text());
  form.corvellePassword = Std(c_.corvellePassword->text());
  form.ssl = c_.ssl->isChecked();
  form.xml = c_.xml->isChecked();
  form.rmm = c_.rmm->isChecked();
  return form;
}

void SetupWindow::controlTextDidChange() { c_.applyButton->setEnabled(session_.ApplyEnabled(formValues())); }

void SetupWindow::showAdvanced(bool open) {
  c_.disclosure->setChecked(open);
  c_.disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
  for (int row : advancedRows_) {
    bool visible = open && (row != noteRow_ || session_.editing());
    for (int column = 0; column < 2; ++column) {
      if (QLayoutItem* item = grid_->itemAtPosition(row, column)) item->widget()->setVisible(visible);
    }
  }
  adjustSize();
  keepOnScreen();
}

void SetupWindow::keepOnScreen() {
  QScreen* current = screen();
  if (current == nullptr || !isVisible()) return;
  QRect available = current->availableGeometry();
  QRect frame = frameGeometry();
  if (frame.bottom() > available.bottom()) {
    move(x(), std::max(available.top(), y() - (frame.bottom() - available.bottom())));
  }
}

void SetupWindow::toggleAdvanced() { showAdvanced(c_.disclosure->isChecked()); }

void SetupWindow::toggleAdvancedFromTitle() {
  c_.disclosure->setChecked(!c_.disclosure->isChecked());
  toggleAdvanced();
}

void SetupWindow::toggleEditing() {
  if (session_.editing()) {
    stopEditing();
  } else {
    startEditing();
  }
}

void SetupWindow::setControlsEnabled(bool enabled) {
  for (QWidget* control : inputControls()) control->setEnabled(enabled);
}

void SetupWindow::startEditing() {
  Status started = session_.StartEditing(formValues());
  if (!started.ok()) {
    if (hooks_.log) hooks_.log(started.error().message());
    hooks_.alert(text("draftError"));
    return;
  }
  setControlsEnabled(false);
  c_.editButton->setText(text("useForm"));
  c_.applyButton->setEnabled(true);
  showAdvanced(true);
}

void SetupWindow::stopEditing() {
  session_.StopEditing();
  setControlsEnabled(true);
  c_.editButton->setText(text("editFile"));
  controlTextDidChange();
  showAdvanced(true);
}

void SetupWindow::apply() {
  auto output = session_.Apply(formValues());
  if (!output.ok()) {
    if (hooks_.log) hooks_.log(output.error().message());
    hooks_.alert(text("draftError"));
    return;
  }
  if (!output->has_value()) return;
  hooks_.print(**output);
  end(kExitApplied);
}

void SetupWindow::skip() {
  session_.Abandon();
  end(kExitSkipped);
}

void SetupWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  if (!session_.applied()) {
    session_.Abandon();
    end(kExitSkipped);
  }
}

void SetupWindow::end(int status) {
  if (ended_) return;
  ended_ = true;
  hooks_.finish(status);
}

void SetupWindow::reject() { close(); }

}  // namespace kestrin::setup
