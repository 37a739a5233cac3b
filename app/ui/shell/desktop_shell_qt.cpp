#include "ui/shell/desktop_shell_qt.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>

#include "core/strings.hpp"

// Outside any namespace, as Qt's resource initialiser must be.
static void loadIconResource() { Q_INIT_RESOURCE(app_icons); }

namespace zelk::app {

QIcon appIcon() {
  loadIconResource();
  QIcon icon;
  for (int px : {16, 20, 24, 32, 40, 48, 64, 96, 128, 256})
    icon.addFile(QStringLiteral(":/zelk/icons/zelk-remote-%1.png").arg(px), QSize(px, px));
  return icon;
}

QtTray::QtTray(DesktopShell*& shell) : shell_(shell) {
  icon_.setIcon(appIcon());
  icon_.setContextMenu(&menu_);
  QObject::connect(&icon_, &QSystemTrayIcon::activated, &icon_, [this](QSystemTrayIcon::ActivationReason r) {
    if (shell_ && r == QSystemTrayIcon::Trigger) shell_->onTrayClick(DesktopShell::Button::left);
  });
}

bool QtTray::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }
void QtTray::setToolTip(const QString& text) { icon_.setToolTip(text); }

void QtTray::setMenu(const QList<TrayItem>& items) {
  menu_.clear();
  for (const TrayItem& item : items) {
    if (item.key.isEmpty()) {
      menu_.addSeparator();
      continue;
    }
    QAction* a = menu_.addAction(item.label);
    QObject::connect(a, &QAction::triggered, &menu_, [this, key = item.key] {
      if (shell_) shell_->onMenuItem(key);
    });
  }
}

void QtTray::show() { icon_.show(); }
void QtTray::hide() { icon_.hide(); }

QtWindow::QtWindow(DesktopShell*& shell) : shell_(shell) {
  // The runner finds the window by this name and title.
  setObjectName(QStringLiteral("zelk_main_window"));
  setWindowTitle(S::of().t(QStringLiteral("app_title")));
  setWindowIcon(appIcon());
  resize(960, 640);
}

void QtWindow::showRestoreFocus() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  QWidget::show();
  raise();
  activateWindow();
}

void QtWindow::destroy() {
  closing_ = true;
  close();
  QApplication::quit();
}

void QtWindow::closeEvent(QCloseEvent* e) {
  if (closing_ || !shell_) {
    e->accept();
    return;
  }
  // A window the shell does not manage (test mode) closes for good, and the app ends with it.
  if (!shell_->managesWindow()) {
    e->accept();
    QApplication::quit();
    return;
  }
  e->ignore();
  shell_->onWindowClose();
}

QtStartupUi::QtStartupUi() : tray_(shell), window_(shell) {}

void QtStartupUi::showRoot(AppGlobals& globals, bool) {
  // Only the content: the window's first show is the runner's, which puts the window where it was
  // first and leaves it hidden when started with --minimized.
  if (buildRoot) buildRoot(globals);
}

void QtStartupUi::confirmAutostart(std::function<void(bool)> answer) {
  if (!window_.isVisible()) return;
  if (askAutostart) {
    askAutostart(&window_, std::move(answer));
    return;
  }
  const S s = S::of();
  const QString question = s.t(Autostart::askKey(QSystemTrayIcon::isSystemTrayAvailable()));
  auto* box = new QMessageBox(QMessageBox::Question, s.t(QStringLiteral("autostart_ask_title")), question,
                              QMessageBox::NoButton, &window_);
  QPushButton* yes = box->addButton(s.t(QStringLiteral("autostart_yes")), QMessageBox::AcceptRole);
  box->addButton(QMessageBox::Cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, box, [box, yes, answer] { answer(box->clickedButton() == static_cast<QAbstractButton*>(yes)); });
  box->open();
}

}  // namespace zelk::app
