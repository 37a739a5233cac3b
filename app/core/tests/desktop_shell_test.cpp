#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <tuple>

#include "core/app_update.hpp"
#include "core/applog.hpp"
#include "core/desktop_shell.hpp"
#include "core/host_api.hpp"
#include "core/settings.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

using testing::app;
using testing::spinUntil;

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(dir_.isValid());
    qputenv("XDG_CONFIG_HOME", (dir_.path() + "/config").toUtf8());
    qputenv("LOCALAPPDATA", dir_.path().toUtf8());
    qputenv("APPDATA", dir_.path().toUtf8());
    qunsetenv("ZELK_TEST_MODE");
    AppLog::resetForTests();
    settings_ = AppSettings::load();
  }
  void TearDown() override {
    for (const char* v : {"XDG_CONFIG_HOME", "LOCALAPPDATA", "APPDATA", "ZELK_TEST_MODE"}) qunsetenv(v);
  }
  QString log() const {
    QFile f(dir_.path() + "/ZelkRemote/app.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  QTemporaryDir dir_;
  std::unique_ptr<AppSettings> settings_;
};

TEST_F(Shell, AutostartEntryBytes) {
  // The icon is the app's picture beside the program, an absolute path any desktop can open.
  const std::tuple<QString, QByteArray, QByteArray> cases[] = {
      {"/usr/bin/zelk-remote", "Exec=/usr/bin/zelk-remote --minimized\n", "/usr/bin"},
      {"/opt/zelk Remote/zelk-remote", "Exec=\"/opt/zelk Remote/zelk-remote\" --minimized\n", "/opt/zelk Remote"},
      {"/home/o'neil/app", "Exec=\"/home/o'neil/app\" --minimized\n", "/home/o'neil"},
      {"/tmp/a\"b/app", "Exec=\"/tmp/a\\\\\"b/app\" --minimized\n", "/tmp/a\"b"},
      {"/tmp/$HOME/app", "Exec=\"/tmp/\\\\$HOME/app\" --minimized\n", "/tmp/$HOME"},
      {"/tmp/back\\slash/app", "Exec=\"/tmp/back\\\\\\\\slash/app\" --minimized\n", "/tmp/back\\\\slash"},
      {"/tmp/`x`/app", "Exec=\"/tmp/\\\\`x\\\\`/app\" --minimized\n", "/tmp/`x`"},
      {"/tmp/100%/app", "Exec=/tmp/100%%/app --minimized\n", "/tmp/100%"},
      {"/tmp/ümlaut/app", "Exec=/tmp/ümlaut/app --minimized\n", "/tmp/ümlaut"},
  };
  for (const auto& [exe, exec, folder] : cases) {
    SCOPED_TRACE(exe.toStdString());
    EXPECT_EQ(Autostart::entry(exe), "[Desktop Entry]\nType=Application\nName=zelk Remote\n" + exec + "Icon=" + folder +
                                         "/data/icons/zelk-remote.png\n");
  }
}

// The entry of the built runner names a picture that is really there: the app's 256-pixel icon.
TEST_F(Shell, AutostartIconIsThereBesideTheRunner) {
  const QString icon = Autostart::iconFor(QStringLiteral(ZELK_RUNNER_BIN));
  EXPECT_TRUE(Autostart::entry(QStringLiteral(ZELK_RUNNER_BIN)).contains("\nIcon=" + icon.toUtf8() + "\n"));
  const QImage picture(icon);
  EXPECT_EQ(picture.size(), QSize(256, 256)) << icon.toStdString();
}

// A plain build puts the agent where the runner looks first, as an install does: the one built with it.
TEST(HostBesideRunner, TheRunnerOfABuildFindsTheAgentBuiltWithIt) {
  const QFileInfo runner(QStringLiteral(ZELK_RUNNER_BIN));
  const QString beside = runner.absolutePath() + QStringLiteral("/zelk-host");
  const QStringList places = SystemHostProcess::hostExecutablePlaces(runner.absolutePath());
  ASSERT_FALSE(places.isEmpty());
  EXPECT_EQ(places.first(), beside);
  EXPECT_EQ(SystemHostProcess::firstExecutable(places), beside);
  EXPECT_EQ(QFileInfo(beside).canonicalFilePath(), QFileInfo(QStringLiteral(ZELK_HOST_BIN)).canonicalFilePath());
  EXPECT_EQ(QFileInfo(beside).ownerId(), QFileInfo(runner.absolutePath()).ownerId()) << "the agent is the build's own, like the runner";
}

TEST_F(Shell, AutostartFileAndTheOneTimeQuestion) {
  EXPECT_EQ(Autostart::path(), dir_.path() + "/config/autostart/zelk-remote.desktop");
  EXPECT_FALSE(Autostart::enabled());
  int asked = 0;
  auto yes = [&](std::function<void(bool)> answer) {
    ++asked;
    EXPECT_TRUE(settings_->autostartAsked()) << "set before asking";
    answer(true);
  };
  Autostart::askOnce(*settings_, yes);
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(Autostart::enabled());
  QFile f(Autostart::path());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), Autostart::entry(QCoreApplication::applicationFilePath()));
  Autostart::askOnce(*settings_, yes);
  EXPECT_EQ(asked, 1) << "asked once per user";
  EXPECT_TRUE(log().contains("otomatik başlatma açıldı (0)"));

  EXPECT_TRUE(Autostart::set(false));
  EXPECT_FALSE(Autostart::enabled());
  EXPECT_TRUE(log().contains("otomatik başlatma kapatıldı (0)"));

  // An entry that exists already: the flag is set and nothing is asked.
  settings_->setAutostartAsked(false);
  ASSERT_TRUE(Autostart::set(true, "/x"));
  Autostart::askOnce(*settings_, yes);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(settings_->autostartAsked());
}

struct FakeTray : Tray {
  bool hasArea = true;
  bool shown = false;
  QString tip;
  QList<TrayItem> menu;
  int menus = 0;
  bool available() override { return hasArea; }
  void setToolTip(const QString& t) override { tip = t; }
  void setMenu(const QList<TrayItem>& items) override {
    menu = items;
    ++menus;
  }
  void show() override { shown = true; }
  void hide() override { shown = false; }
};

struct FakeWindow : ShellWindow {
  QStringList calls;
  void showRestoreFocus() override { calls.append("show"); }
  void hide() override { calls.append("hide"); }
  void destroy() override { calls.append("destroy"); }
};

TEST_F(Shell, TrayMenuCloseAndQuit) {
  AppUpdater updater(dir_.path() + "/none");
  DesktopShell shell(*settings_, updater);
  FakeTray tray;
  FakeWindow window;
  settings_->setLanguage("en");
  shell.init({"--minimized"}, &tray, &window);
  EXPECT_TRUE(shell.startedMinimized());
  EXPECT_TRUE(window.calls.isEmpty()) << "started hidden, it stays hidden until the icon is clicked";
  EXPECT_TRUE(tray.shown);
  EXPECT_EQ(tray.tip, "zelk Remote");
  EXPECT_EQ(tray.menu, (QList<TrayItem>{{"show", "Open zelk Remote"}, {"", ""}, {"quit", "Quit"}}));
  settings_->setLanguage("de");
  EXPECT_EQ(tray.menus, 2) << "rebuilt after a settings change";
  EXPECT_EQ(tray.menu, (QList<TrayItem>{{"show", "zelk Remote öffnen"}, {"", ""}, {"quit", "Beenden"}}));

  shell.onTrayClick(DesktopShell::Button::right);
  EXPECT_TRUE(window.calls.isEmpty());
  shell.onTrayClick(DesktopShell::Button::left);
  shell.onMenuItem("show");
  EXPECT_EQ(window.calls, (QStringList{"show", "show"}));

  shell.onWindowClose();
  EXPECT_TRUE(settings_->trayHintShown());
  EXPECT_EQ(tray.tip, "zelk Remote — läuft im Hintergrund") << "in the shell's language";
  tray.tip = "changed";
  shell.onWindowClose();
  EXPECT_EQ(tray.tip, "changed") << "the hint comes once";

  shell.onMenuItem("quit");
  EXPECT_EQ(window.calls, (QStringList{"show", "show", "hide", "hide", "destroy"}));
  EXPECT_FALSE(tray.shown);
}

// Without a notification area a hidden window could not be brought back: a "--minimized" start shows the
// window, and the close ends the app once the question about connected sessions is answered. A
// notification area that comes later is taken up, and from then on the close hides again.
TEST_F(Shell, WithoutANotificationAreaTheCloseEndsTheApp) {
  AppUpdater updater(dir_.path() + "/none");
  DesktopShell shell(*settings_, updater);
  FakeTray tray;
  tray.hasArea = false;
  FakeWindow window;
  settings_->setLanguage("en");
  shell.init({"--minimized"}, &tray, &window);
  EXPECT_FALSE(tray.shown);
  EXPECT_FALSE(shell.trayShown());
  EXPECT_TRUE(log().contains("tepsi başlatılamadı: bildirim alanı yok"));
  EXPECT_FALSE(shell.startedMinimized()) << "hidden, nothing could bring the window back";

  int asked = 0;
  std::function<void(bool)> answer;
  shell.confirmQuit = [&](std::function<void(bool)> a) {
    ++asked;
    answer = std::move(a);
  };
  shell.onWindowClose();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(window.calls.isEmpty()) << "not hidden: nothing could bring it back";
  shell.onWindowClose();
  EXPECT_EQ(asked, 1) << "one question at a time";
  answer(false);
  EXPECT_TRUE(window.calls.isEmpty()) << "declined: the app and its sessions go on";
  EXPECT_FALSE(settings_->trayHintShown());

  // A panel with a notification area starts: the tray comes up on its own.
  tray.hasArea = true;
  ASSERT_TRUE(spinUntil([&] { return tray.shown; }, DesktopShell::kTrayRetryMs * 3));
  EXPECT_TRUE(shell.trayShown());
  EXPECT_EQ(tray.menu, (QList<TrayItem>{{"show", "Open zelk Remote"}, {"", ""}, {"quit", "Quit"}}));
  shell.onWindowClose();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(window.calls, QStringList{"hide"});
  EXPECT_EQ(tray.tip, "zelk Remote — running in the background");

  // It goes away again: the close is asked about once more, and agreeing ends the app.
  tray.hasArea = false;
  shell.onWindowClose();
  EXPECT_EQ(asked, 2);
  answer(true);
  EXPECT_EQ(window.calls, (QStringList{"hide", "destroy"}));
  EXPECT_FALSE(tray.shown);
}

// The close re-checks at once: a notification area that came since start-up is used without waiting.
TEST_F(Shell, TheCloseAsksForTheNotificationAreaAgain) {
  AppUpdater updater(dir_.path() + "/none");
  DesktopShell shell(*settings_, updater);
  FakeTray tray;
  tray.hasArea = false;
  FakeWindow window;
  shell.init({}, &tray, &window);
  tray.hasArea = true;
  shell.onWindowClose();
  EXPECT_TRUE(tray.shown);
  EXPECT_EQ(window.calls, QStringList{"hide"});
  // No question set: without a notification area the close ends the app at once.
  tray.hasArea = false;
  shell.onWindowClose();
  EXPECT_EQ(window.calls, (QStringList{"hide", "destroy"}));
}

TEST_F(Shell, QuitAppliesAReadyUpdateWithoutRestart) {
  const QString host = dir_.path() + "/zelk-host";
  QFile f(host);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("#!/bin/sh\necho \"$@\" >> '" + QFile::encodeName(dir_.path()) + "/args'\n"
          "case \"$1\" in --app-update-check) echo '{\"available\":null,\"ready\":\"2.0\"}' ;; "
          "--app-update-apply) echo '{\"ok\":true}' ;; esac\n");
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  AppUpdater updater(host);
  bool checked = false;
  updater.check(false, false, [&] { checked = true; });
  ASSERT_TRUE(spinUntil([&] { return checked; }));
  ASSERT_EQ(updater.state(), UpdateState::ready);
  DesktopShell shell(*settings_, updater);
  FakeTray tray;
  FakeWindow window;
  shell.init({}, &tray, &window);
  bool ended = false;
  shell.quit(true, [&] { ended = true; });
  ASSERT_TRUE(spinUntil([&] { return ended; }));
  QFile args(dir_.path() + "/args");
  ASSERT_TRUE(args.open(QIODevice::ReadOnly));
  EXPECT_TRUE(args.readAll().endsWith(" --no-restart\n"));
  EXPECT_EQ(window.calls, QStringList{"destroy"});
}

TEST_F(Shell, TestModeTouchesNothing) {
  qputenv("ZELK_TEST_MODE", "1");
  AppUpdater updater(dir_.path() + "/none");
  DesktopShell shell(*settings_, updater);
  FakeTray tray;
  FakeWindow window;
  shell.init({"--minimized"}, &tray, &window);
  EXPECT_FALSE(tray.shown);
  EXPECT_EQ(tray.menus, 0);
  EXPECT_FALSE(Autostart::set(true, "/x"));
  Autostart::askOnce(*settings_, [](auto) { ADD_FAILURE() << "asked in test mode"; });
  EXPECT_FALSE(settings_->autostartAsked());
  EXPECT_FALSE(QFile::exists(Autostart::path()));
  EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace zelk::app
