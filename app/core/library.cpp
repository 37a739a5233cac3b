// libapp.so: the desktop app as the runner loads it. The whole core is linked in (see CMakeLists.txt).
#include <QApplication>

#include "core/app_update.hpp"
#include "core/desktop_shell_qt.hpp"
#include "core/startup.hpp"

// The one entry the runner calls with its own command line; returns when the app ends.
extern "C" __attribute__((visibility("default"))) int zelk_app_main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  // Closing the window hides it into the notification area; only the shell ends the app.
  QApplication::setQuitOnLastWindowClosed(false);
  zelk::app::QtStartupUi ui;
  zelk::app::AppGlobals globals = zelk::app::startApp(QApplication::arguments(), ui, zelk::app::AppUpdater::instance());
  ui.shell = globals.shell.get();
  return QApplication::exec();
}
