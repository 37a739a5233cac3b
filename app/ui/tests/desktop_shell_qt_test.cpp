#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include "core/app_update.hpp"
#include "core/applog.hpp"
#include "core/settings.hpp"
#include "ui/shell/desktop_shell_qt.hpp"

namespace zelk::app {
namespace {

// The sizes of the window's icon as the window manager reads them (_NET_WM_ICON), from xprop.
QList<QSize> netWmIconSizes(WId window) {
  QProcess xprop;
  xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window), QStringLiteral("_NET_WM_ICON")});
  if (!xprop.waitForFinished(10000)) return {};
  QList<QSize> sizes;
  const QRegularExpression re(QStringLiteral("Icon \\((\\d+) x (\\d+)\\)"));
  for (auto it = re.globalMatch(QString::fromUtf8(xprop.readAllStandardOutput())); it.hasNext();) {
    const auto m = it.next();
    sizes.append(QSize(m.captured(1).toInt(), m.captured(2).toInt()));
  }
  return sizes;
}

// Under Xvfb there is no notification area: the tray's failure path is what runs, and a close request
// ends the app (after the question about connected sessions) instead of hiding a window that nothing
// could bring back.
TEST(ShellWidgets, NoNotificationAreaAndTheWindow) {
  static int argc = 1;
  static char name[] = "shell_widgets";
  static char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const char* v : {"XDG_CONFIG_HOME", "LOCALAPPDATA", "APPDATA"}) qputenv(v, dir.path().toUtf8());
  qunsetenv("ZELK_TEST_MODE");
  AppLog::resetForTests();
  auto settings = AppSettings::load();
  AppUpdater updater(dir.path() + "/none");
  QtStartupUi ui;
  DesktopShell shell(*settings, updater);
  ui.shell = &shell;
  EXPECT_FALSE(ui.tray()->available());
  shell.init({}, ui.tray(), ui.window());
  EXPECT_FALSE(shell.trayShown());
  QFile log(dir.path() + "/ZelkRemote/app.log");
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_TRUE(log.readAll().contains("tepsi başlatılamadı: bildirim alanı yok"));

  AppGlobals globals;
  int built = 0;
  ui.buildRoot = [&built](AppGlobals&) { ++built; };
  ui.showRoot(globals, false);
  EXPECT_EQ(built, 1);
  auto* window = dynamic_cast<QWidget*>(ui.window());
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->isVisible()) << "the runner shows it first";
  EXPECT_EQ(window->windowTitle(), "zelk Remote");
  EXPECT_EQ(window->objectName(), "zelk_main_window");
  // The app's own icon in its ten sizes, on the window as the window manager sees it.
  const QList<QSize> sizes{{16, 16}, {20, 20}, {24, 24}, {32, 32}, {40, 40},
                           {48, 48}, {64, 64}, {96, 96}, {128, 128}, {256, 256}};
  EXPECT_EQ(appIcon().availableSizes(), sizes);
  EXPECT_FALSE(window->windowIcon().isNull());
  shell.show();
  EXPECT_TRUE(window->isVisible());
  QList<QSize> shown;
  for (int i = 0; i < 100 && shown.isEmpty(); ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    shown = netWmIconSizes(window->winId());
  }
  for (const QSize& s : {QSize(16, 16), QSize(32, 32), QSize(48, 48)}) EXPECT_TRUE(shown.contains(s)) << s.width();

  // The close asks; declining keeps the window and the app.
  int asked = 0;
  std::function<void(bool)> answer;
  shell.confirmQuit = [&](std::function<void(bool)> a) {
    ++asked;
    answer = std::move(a);
  };
  EXPECT_FALSE(window->close());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(window->isVisible()) << "not hidden: there is no notification area to bring it back from";
  answer(false);
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(settings->trayHintShown());
  // Agreeing ends the app: the window goes and the event loop ends.
  window->close();
  EXPECT_EQ(asked, 2);
  QTimer::singleShot(0, [&answer] { answer(true); });
  QTimer::singleShot(30000, [] { QCoreApplication::exit(2); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(window->isVisible());
  for (const char* v : {"XDG_CONFIG_HOME", "LOCALAPPDATA", "APPDATA"}) qunsetenv(v);
}

}  // namespace
}  // namespace zelk::app
