#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/address_book.hpp"
#include "core/app_update.hpp"
#include "core/applog.hpp"
#include "core/host_api.hpp"
#include "core/host_controller.hpp"
#include "core/settings.hpp"
#include "core/startup.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

using testing::app;
using testing::spinFor;

struct RecordingUi : StartupUi {
  QStringList calls;
  Tray* tray() override {
    calls.append("tray");
    return nullptr;
  }
  ShellWindow* window() override {
    calls.append("window");
    return nullptr;
  }
  void showRoot(AppGlobals& g, bool) override {
    calls.append("show");
    // Everything a screen reads is there before the first one.
    complete = g.settings && g.addressBook && g.thumbs && g.openSessions && g.hostCtl && g.shell;
  }
  bool complete = false;
  void confirmAutostart(std::function<void(bool)>) override { calls.append("ask"); }
};

struct RecordingProcess : HostProcess {
  QStringList* calls;
  explicit RecordingProcess(QStringList* c) : calls(c) {}
  bool serviceRunning() override { return calls->append("service"), false; }
  bool hostProcessRunning() override { return calls->append("running"), false; }
  void stopHosts(std::function<void()> done) override { calls->append("stop"), done(); }
  QString hostExecutable() override { return calls->append("exe"), QString(); }
  bool startDetached(const QString&) override { return calls->append("start"), false; }
  std::optional<int> runElevated(const QString&, const QString&) override { return calls->append("elevated"), 0; }
};

// Start-up in test mode, with every folder of the app in a private temporary one.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(dir.isValid());
    for (const char* v : {"XDG_CONFIG_HOME", "LOCALAPPDATA", "APPDATA"}) qputenv(v, dir.path().toUtf8());
    qputenv("ZELK_TEST_MODE", "1");
    AppLog::resetForTests();
  }
  void TearDown() override {
    for (const char* v : {"XDG_CONFIG_HOME", "LOCALAPPDATA", "APPDATA", "ZELK_TEST_MODE"}) qunsetenv(v);
  }
  QTemporaryDir dir;
};

// Test mode: no window, tray, polling, autostart question, host search or update check.
TEST_F(Startup, TestModeHasNoSideEffects) {
  // Onboarded, so that only test mode keeps the autostart question away.
  AppSettings::load()->setOnboarded(true);
  // A discovery file that a host search would read and log about.
  QDir().mkpath(dir.path() + "/ZelkRemote");
  QFile panel(dir.path() + "/ZelkRemote/panel.json");
  ASSERT_TRUE(panel.open(QIODevice::WriteOnly));
  panel.write("{\"api_port\":1}");
  panel.close();
  const QString host = dir.path() + "/zelk-host";
  QFile h(host);
  ASSERT_TRUE(h.open(QIODevice::WriteOnly));
  h.write("#!/bin/sh\ntouch '" + QFile::encodeName(dir.path()) + "/ran'\n");
  h.close();
  h.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

  QStringList process;
  HostProcess::setInstance(std::make_unique<RecordingProcess>(&process));
  RecordingUi ui;
  AppUpdater updater(host);
  AppGlobals g = startApp({"--minimized"}, ui, updater);
  ASSERT_NE(g.settings, nullptr);
  ASSERT_NE(g.shell, nullptr);
  HostController& ctl = HostController::instance();
  spinFor(1500);
  // The root view is built, but no window or tray is set up.
  EXPECT_EQ(ui.calls, QStringList{"show"});
  EXPECT_TRUE(ui.complete);
  EXPECT_TRUE(process.isEmpty()) << process.join(' ').toStdString();
  EXPECT_FALSE(QFile::exists(dir.path() + "/ran")) << "no update command";
  EXPECT_EQ(ctl.phase, HostPhase::unknown) << "no poll";
  EXPECT_FALSE(g.settings->autostartAsked());
  EXPECT_FALSE(QFile::exists(Autostart::path()));
  QFile log(dir.path() + "/ZelkRemote/app.log");
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(log.readAll());
  EXPECT_TRUE(text.contains("başlangıç: "));
  EXPECT_FALSE(text.contains("discover")) << text.toStdString();
  HostProcess::setInstance(nullptr);
}

// The start-up line counts the saved computers; a WebRTC stack that cannot start is logged and start-up
// goes on to the root view.
TEST_F(Startup, LogLineAndWebRtcFailure) {
  {
    auto settings = AppSettings::load();
    MemorySecretStore secrets;
    AddressBook book(settings->store(), secrets);
    book.recordConnection("123456789", "office", {});
    book.recordConnection("192.168.1.10:21118", "lab", {});
  }
  RecordingUi ui;
  AppUpdater updater(dir.path() + "/none");
  AppGlobals g = startApp({}, ui, updater, [] { return Status(Error("no stack")); },
                          std::make_unique<MemorySecretStore>());
  EXPECT_EQ(g.addressBook->items().size(), 2);
  EXPECT_EQ(ui.calls, QStringList{"show"});
  QFile log(dir.path() + "/ZelkRemote/app.log");
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(log.readAll());
  EXPECT_TRUE(text.contains(" | cwd " + QDir::currentPath() + " | pano 2 kayıt\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("] WebRTC başlatma: no stack\n")) << text.toStdString();
}

}  // namespace
}  // namespace zelk::app
