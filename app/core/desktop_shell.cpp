#include "core/desktop_shell.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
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
  if (!tray || !tray->available()) {
    AppLog::i(QStringLiteral("tepsi başlatılamadı: bildirim alanı yok"));
    return;
  }
  tray_ = tray;
  tray_->setToolTip(QString::fromLatin1(kToolTip));
  tray_->setMenu(_menu());
  tray_->show();
  // The menu follows a change of language.
  connect(&settings_, &AppSettings::changed, this, [this] {
    if (tray_) tray_->setMenu(_menu());
  });
}

void DesktopShell::show() {
  if (window_) window_->showRestoreFocus();
}

void DesktopShell::onWindowClose() {
  if (window_) window_->hide();
  if (settings_.trayHintShown()) return;
  settings_.setTrayHintShown(true);
  if (tray_)
    tray_->setToolTip(QString::fromLatin1(kToolTip) + QStringLiteral(" — ") +
                      S(_s()).t(QStringLiteral("tray_still_running")));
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
    if (tray_) tray_->hide();
    tray_ = nullptr;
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

QByteArray Autostart::entry(const QString& executable) {
  // The key file's string escapes come on top of the Exec quoting: a reader undoes them first.
  QString exec;
  for (QChar c : execArgument(executable) + QStringLiteral(" --minimized")) {
    if (c == u'\\') exec += QStringLiteral("\\\\");
    else if (c == u'\n') exec += QStringLiteral("\\n");
    else if (c == u'\t') exec += QStringLiteral("\\t");
    else if (c == u'\r') exec += QStringLiteral("\\r");
    else exec += c;
  }
  return QStringLiteral("[Desktop Entry]\nType=Application\nName=zelk Remote\nExec=%1\n").arg(exec).toUtf8();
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
