#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include "core/app_update.hpp"
#include "core/applog.hpp"
#include "core/desktop_shell_qt.hpp"
#include "core/settings.hpp"

namespace zelk::app {
namespace {

// Under Xvfb there is no notification area: the tray's failure path is what runs, and the window
// still closes into hiding and comes back.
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
  shell.show();
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->close()) << "a close request only hides";
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(settings->trayHintShown());
  shell.onTrayClick(DesktopShell::Button::left);
  EXPECT_TRUE(window->isVisible());
  shell.quit(false);
  EXPECT_FALSE(window->isVisible());
  for (const char* v : {"XDG_CONFIG_HOME", "LOCALAPPDATA", "APPDATA"}) qunsetenv(v);
}

}  // namespace
}  // namespace zelk::app
