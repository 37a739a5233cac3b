#include "core/desktop_shell.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QSaveFile>

#include "core/app_update.hpp"
#include "core/applog.hpp"
#include "core/settings.hpp"
#include "core/strings.hpp"
#include "core/test_mode.hpp"

namespace zelk::app {

DesktopShell::DesktopShell(AppSettings& settings, AppUpdater& updater, QObject* parent)
    : QObject(parent), settings_(settings), updater_(updater) {}

bool DesktopShell::supported() { return !isTestMode(); }

QString DesktopShell::_s() const {
  if (auto l = settings_.language()) return *l;
  const QString name = QLocale::system().name();
  const QString lang = name.section(u'_', 0, 0).section(u'-', 0, 0);
  return lang == "tr" || lang == "en" || lang == "de" ? lang : QStringLiteral("en");
}

QList<TrayItem> DesktopShell::_menu() const {
  const S s(_s());
  return {{QStringLiteral("show"), s.t(QStringLiteral("tray_open"))},
          {QString(), QString()},
          {QStringLiteral("quit"), s.t(QStringLiteral("tray_quit"))}};
}

void DesktopShell::init(const QStringList& arguments, Tray* tray, ShellWindow* window) {
  if (!supported()) return;
  minimized_ = arguments.contains(QStringLiteral("--minimized"));
  window_ = window;
  if (window_) window_->hideSystemTitleBar();
  tray_ = tray;
  tip_ = QString::fromLatin1(kToolTip);
  // The menu follows a change of language.
  connect(&settings_, &AppSettings::changed, this, [this] {
    if (trayUp_) tray_->setMenu(_menu());
  });
  if (startTray()) return;
  AppLog::i(QStringLiteral("tepsi başlatılamadı: bildirim alanı yok"));
  // Hidden, the window could only come back through the tray: without one the app starts shown.
  minimized_ = false;
  if (!tray_) return;
  // A panel with a notification area may start after the app (or come back after a crash).
  trayRetry_.setInterval(kTrayRetryMs);
  connect(&trayRetry_, &QTimer::timeout, this, [this] {
    if (startTray()) trayRetry_.stop();
  });
  trayRetry_.start();
}

bool DesktopShell::startTray() {
  if (trayUp_) return true;
  if (!tray_ || !tray_->available()) return false;
  tray_->setToolTip(tip_);
  tray_->setMenu(_menu());
  tray_->show();
  trayUp_ = true;
  return true;
}

void DesktopShell::show() {
  if (window_) window_->showRestoreFocus();
}

void DesktopShell::onWindowClose() {
  if (!window_) return;
  // Asked now, not at start: the notification area may have come or gone since.
  const bool area = tray_ && tray_->available() && startTray();
  if (!area) {
    if (quitting_) return;  // the question is open already
    quitting_ = true;
    QPointer<DesktopShell> self(this);
    auto answer = [self](bool yes) {
      if (!self) return;
      self->quitting_ = false;
      if (yes) self->quit(true);
    };
    if (confirmQuit)
      confirmQuit(answer);
    else
      answer(true);
    return;
  }
  window_->hide();
  if (settings_.trayHintShown()) return;
  settings_.setTrayHintShown(true);
  tip_ = QString::fromLatin1(kToolTip) + QStringLiteral(" — ") + S(_s()).t(QStringLiteral("tray_still_running"));
  tray_->setToolTip(tip_);
}

void DesktopShell::onTrayClick(Button b) {
  if (b == Button::left) show();
  // The right button opens the menu, which the tray does by itself.
}

void DesktopShell::onMenuItem(const QString& key) {
  if (key == QStringLiteral("show")) show();
  if (key == QStringLiteral("quit")) quit(true);
}

void DesktopShell::quit(bool applyUpdate, std::function<void()> done) {
  auto end = [this, done] {
    trayRetry_.stop();
    if (tray_ && trayUp_) tray_->hide();
    tray_ = nullptr;
    trayUp_ = false;
    if (window_) window_->destroy();
    window_ = nullptr;
    if (done) done();
  };
  if (applyUpdate && updater_.state() == UpdateState::ready) {
    updater_.apply(false, [end](bool) { end(); });
    return;
  }
  end();
}

QString Autostart::path() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty()) base = qEnvironmentVariable("HOME") + QStringLiteral("/.config");
  return base + QStringLiteral("/autostart/zelk-remote.desktop");
}

QString Autostart::execArgument(const QString& arg) {
  // Quoting of the Exec key: inside double quotes ", `, $ and \ take a backslash; % is a field code
  // unless doubled.
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool quote = arg.isEmpty();
  QString q;
  for (QChar c : arg) {
    if (reserved.contains(c)) quote = true;
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') q += u'\\';
    if (c == u'%') q += u'%';
    q += c;
  }
  return quote ? u'"' + q + u'"' : q;
}

namespace {

// The key file's string escapes (for Exec they come on top of its quoting: a reader undoes them first).
QString keyFileEscaped(const QString& value) {
  QString out;
  for (QChar c : value) {
    if (c == u'\\') out += QStringLiteral("\\\\");
    else if (c == u'\n') out += QStringLiteral("\\n");
    else if (c == u'\t') out += QStringLiteral("\\t");
    else if (c == u'\r') out += QStringLiteral("\\r");
    else out += c;
  }
  return out;
}

}  // namespace

QString Autostart::iconFor(const QString& executable) {
  // An absolute path works on every desktop without installing anything into the icon theme; the
  // build puts the pictures in data/icons/ beside the program, next to the app library.
  return QFileInfo(executable).absolutePath() + QStringLiteral("/data/icons/zelk-remote.png");
}

QByteArray Autostart::entry(const QString& executable) {
  return QStringLiteral("[Desktop Entry]\nType=Application\nName=zelk Remote\nExec=%1\nIcon=%2\n")
      .arg(keyFileEscaped(execArgument(executable) + QStringLiteral(" --minimized")), keyFileEscaped(iconFor(executable)))
      .toUtf8();
}

bool Autostart::enabled() {
  if (isTestMode()) return false;
  return QFileInfo::exists(path());
}

bool Autostart::set(bool on, const QString& executable) {
  if (isTestMode()) return false;
  QString failure;
  if (on) {
    QDir().mkpath(QFileInfo(path()).path());
    QSaveFile f(path());
    const QString exe = executable.isEmpty() ? QCoreApplication::applicationFilePath() : executable;
    if (!f.open(QIODevice::WriteOnly) || f.write(entry(exe)) < 0 || !f.commit()) failure = f.errorString();
  } else {
    QFile f(path());
    if (f.exists() && !f.remove()) failure = f.errorString();
  }
  AppLog::i(QStringLiteral("otomatik başlatma ") + (on ? QStringLiteral("açıldı") : QStringLiteral("kapatıldı")) +
            QStringLiteral(" (") + (failure.isEmpty() ? QStringLiteral("0") : failure) + u')');
  return failure.isEmpty();
}

QString Autostart::askKey(bool notificationArea) {
  return notificationArea ? QStringLiteral("autostart_ask") : QStringLiteral("autostart_ask_window");
}

QString Autostart::hintKey(bool notificationArea) {
  return notificationArea ? QStringLiteral("autostart_hint") : QStringLiteral("autostart_hint_window");
}

void Autostart::askOnce(AppSettings& settings, const std::function<void(std::function<void(bool)>)>& confirm) {
  if (isTestMode() || settings.autostartAsked()) return;
  // Set before asking, so the question never comes twice even when the app ends while it is open.
  settings.setAutostartAsked(true);
  if (enabled()) return;
  confirm([](bool yes) {
    if (yes) set(true);
  });
}

}  // namespace zelk::app
