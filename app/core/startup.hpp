#pragma once
// The app's start-up sequence, apart from the widgets it is given, so that tests can run it.
#include <QStringList>
#include <functional>
#include <memory>

#include "core/address_book.hpp"
#include "core/desktop_shell.hpp"
#include "core/open_sessions.hpp"
#include "core/settings.hpp"
#include "zelk/error.hpp"

namespace zelk::app {

class AppUpdater;
class HostController;
struct AppGlobals;

// What start-up needs from the widget side.
class StartupUi {
 public:
  virtual ~StartupUi() = default;
  virtual Tray* tray() = 0;
  virtual ShellWindow* window() = 0;
  // Builds the root view over the app-wide objects, which are all made by then.
  virtual void showRoot(AppGlobals& globals, bool minimized) = 0;
  // The autostart question's confirmation dialog; answers through the callback.
  virtual void confirmAutostart(std::function<void(bool)> answer) = 0;
};

// The app-wide objects, in the order they are made (and so destroyed in reverse).
struct AppGlobals {
  std::unique_ptr<AppSettings> settings;
  std::unique_ptr<SecretStore> secrets;
  std::unique_ptr<AddressBook> addressBook;
  std::unique_ptr<ThumbStore> thumbs;
  std::unique_ptr<DesktopShell> shell;
  std::unique_ptr<OpenSessions> openSessions;
  HostController* hostCtl = nullptr;  // HostController::instance()
};

// The one-time autostart question over the window, when the window is shown (start-up asks it after
// its first frame, the welcome flow when it is finished).
void offerAutostart(AppSettings& settings, StartupUi& ui);

// Runs the start-up steps; background work (update checks, the host search, the autostart question)
// starts here and goes on in the event loop. `updater` is the process's updater; `initRtc` sets up the
// WebRTC stack (empty: the real one), and `secrets` is the saved passwords' store (empty: the keychain).
AppGlobals startApp(const QStringList& arguments, StartupUi& ui, AppUpdater& updater,
                    std::function<Status()> initRtc = {}, std::unique_ptr<SecretStore> secrets = {});

}  // namespace zelk::app
