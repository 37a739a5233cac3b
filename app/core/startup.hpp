#pragma once
// The app's start-up sequence, apart from the widgets it is given, so that tests can run it.
#include <QStringList>
#include <functional>
#include <memory>

#include "core/desktop_shell.hpp"
#include "core/settings.hpp"

namespace zelk::app {

class AppUpdater;

// What start-up needs from the widget side.
class StartupUi {
 public:
  virtual ~StartupUi() = default;
  virtual Tray* tray() = 0;
  virtual ShellWindow* window() = 0;
  // Shows the root view (the window stays hidden when started with --minimized).
  virtual void showRoot(bool minimized) = 0;
  // The autostart question's confirmation dialog; answers through the callback.
  virtual void confirmAutostart(std::function<void(bool)> answer) = 0;
};

struct AppGlobals {
  std::unique_ptr<AppSettings> settings;
  std::unique_ptr<DesktopShell> shell;
};

// Runs the start-up steps; background work (update checks, the host search, the autostart question)
// starts here and goes on in the event loop. `updater` is the process's updater.
AppGlobals startApp(const QStringList& arguments, StartupUi& ui, AppUpdater& updater);

}  // namespace zelk::app
