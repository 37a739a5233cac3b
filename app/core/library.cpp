// libapp.so: the desktop app as the runner loads it. The whole core is linked in (see CMakeLists.txt).
#include <QApplication>
#include <optional>

#include "core/app_update.hpp"
#include "core/desktop_shell_qt.hpp"
#include "core/startup.hpp"

// The one entry the runner calls with its own command line; returns when the app ends. The runner
// makes the QApplication itself (it turns a missing display into a plain message) and then shows,
// places and brings forward the window the app makes here.
extern "C" __attribute__((visibility("default"))) int zelk_app_main(int argc, char** argv) {
  std::optional<QApplication> own;
  if (!QCoreApplication::instance()) own.emplace(argc, argv);
  // Closing the window hides it into the notification area; only the shell ends the app.
  QApplication::setQuitOnLastWindowClosed(false);
  zelk::app::QtStartupUi ui;
  zelk::app::AppGlobals globals = zelk::app::startApp(QApplication::arguments(), ui, zelk::app::AppUpdater::instance());
  ui.shell = globals.shell.get();
  return QApplication::exec();
}
