#pragma once
// The widget forms of the shell's tray and window, and the start-up's widget side.
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>
#include <memory>

#include "core/desktop_shell.hpp"
#include "core/startup.hpp"

namespace zelk::app {

// The app's own icon in every size it comes in (16 to 256 pixels), from the app's resources.
QIcon appIcon();

class QtTray : public Tray {
 public:
  explicit QtTray(DesktopShell*& shell);
  bool available() override;
  void setToolTip(const QString& text) override;
  void setMenu(const QList<TrayItem>& items) override;
  void show() override;
  void hide() override;

 private:
  DesktopShell*& shell_;
  QSystemTrayIcon icon_;
  QMenu menu_;
};

// The main window: a close request goes to the shell, which hides it; only the shell destroys it.
class QtWindow : public QWidget, public ShellWindow {
 public:
  explicit QtWindow(DesktopShell*& shell);
  void showRestoreFocus() override;
  void hide() override { QWidget::hide(); }
  void destroy() override;
  void hideSystemTitleBar() override { setWindowFlag(Qt::FramelessWindowHint, true); }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  DesktopShell*& shell_;
  bool closing_ = false;
};

class QtStartupUi : public StartupUi {
 public:
  QtStartupUi();
  Tray* tray() override { return &tray_; }
  ShellWindow* window() override { return &window_; }
  void showRoot(AppGlobals& globals, bool minimized) override;
  void confirmAutostart(std::function<void(bool)> answer) override;
  QWidget* mainWindow() { return &window_; }
  // Set once start-up has made the shell.
  DesktopShell* shell = nullptr;
  // The root view's maker (the screens live outside this file).
  std::function<void(AppGlobals&)> buildRoot;
  // The autostart question over the window; without it a plain message box asks.
  std::function<void(QWidget* window, std::function<void(bool)> answer)> askAutostart;

 private:
  QtTray tray_;
  QtWindow window_;
};

}  // namespace zelk::app
