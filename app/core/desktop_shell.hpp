#pragma once
// Ties the app to the desktop: the window closes into the notification area, the tray icon with its
// menu brings it back or ends the app, and the session's autostart entry starts it hidden.
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>

namespace zelk::app {

class AppSettings;
class AppUpdater;

struct TrayItem {
  QString key;  // empty: a separator
  QString label;
  bool operator==(const TrayItem&) const = default;
};

// The notification-area icon; the widget form is QSystemTrayIcon, tests use a double.
class Tray {
 public:
  virtual ~Tray() = default;
  // False where the desktop has no notification area.
  virtual bool available() = 0;
  virtual void setToolTip(const QString& text) = 0;
  virtual void setMenu(const QList<TrayItem>& items) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
};

// The main window as the shell needs it.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual void showRestoreFocus() = 0;
  virtual void hide() = 0;
  virtual void destroy() = 0;
  // The app draws its own title bar and caption buttons.
  virtual void hideSystemTitleBar() {}
};

class DesktopShell : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kToolTip = "zelk Remote";

  DesktopShell(AppSettings& settings, AppUpdater& updater, QObject* parent = nullptr);
  static bool supported();

  // How often a desktop without a notification area is asked again whether one has come.
  static constexpr int kTrayRetryMs = 5000;

  // Does nothing in test mode; a tray that cannot be set up is logged and start-up goes on. The shell
  // keeps asking for a notification area that comes later (a panel started after the app).
  void init(const QStringList& arguments, Tray* tray, ShellWindow* window);
  // Started with "--minimized" where a notification area could bring the window back.
  bool startedMinimized() const { return minimized_; }
  // Whether init took the window over (never in test mode).
  bool managesWindow() const { return window_ != nullptr; }
  // Whether the tray icon is up, so that a hidden window can be brought back.
  bool trayShown() const { return trayUp_; }

  void show();
  // Hides the window into the notification area; without one, hiding would leave the app and its
  // sessions out of reach, so the close ends the app instead, after `confirmQuit` agrees.
  void onWindowClose();
  // Asked before a close ends the app (no notification area): answers true to go on. The widget side
  // asks as closing a connected tab does; none: the app ends at once.
  std::function<void(std::function<void(bool)> answer)> confirmQuit;
  enum class Button { left, right };
  void onTrayClick(Button b);
  void onMenuItem(const QString& key);
  // Ends the app; `done` runs once the window is gone.
  void quit(bool applyUpdate = true, std::function<void()> done = {});

  QList<TrayItem> _menu() const;
  // The shell's language: the stored one, else the system's when it is tr, en or de, else en.
  QString _s() const;

 private:
  // Sets the tray up once a notification area is there; true when it is up.
  bool startTray();

  AppSettings& settings_;
  AppUpdater& updater_;
  Tray* tray_ = nullptr;
  ShellWindow* window_ = nullptr;
  bool minimized_ = false;
  bool trayUp_ = false;
  bool quitting_ = false;
  QString tip_;
  QTimer trayRetry_;
};

// The XDG autostart entry that starts the app hidden when the user signs in.
class Autostart {
 public:
  // $XDG_CONFIG_HOME/autostart/zelk-remote.desktop, else ~/.config/autostart/zelk-remote.desktop.
  static QString path();
  // The entry's text for the given executable.
  static QByteArray entry(const QString& executable);
  // The icon the entry names: the app's picture installed beside the executable, in data/icons/.
  static QString iconFor(const QString& executable);
  // One argument of an Exec line, quoted and escaped so that a reader gets `arg` back exactly.
  static QString execArgument(const QString& arg);

  static bool enabled();
  // Writes or removes the entry for `executable` (empty: the running program).
  static bool set(bool on, const QString& executable = {});
  // What the question and the settings row promise for sign-in: the app in the background where the
  // desktop has a notification area, else a window (a hidden one could not be brought back).
  static QString askKey(bool notificationArea);
  static QString hintKey(bool notificationArea);
  // The one-time question; `confirm` asks the user and answers through its callback.
  static void askOnce(AppSettings& settings, const std::function<void(std::function<void(bool)>)>& confirm);
};

}  // namespace zelk::app
