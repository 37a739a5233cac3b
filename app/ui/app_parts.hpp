#pragma once
// The app's real screens: the first-run flow and the app shell with what it builds on demand (session
// tabs, remote-access and settings pages, this computer's access card, the update banner). The runner's
// library and the whole-app test build the same app from here.
#include <functional>

#include "ui/zelk_app.hpp"

namespace zelk::app {

class AppUpdater;
class DesktopShell;

// `shell` gives the desktop shell once start-up has made it; while it gives none, the update banner's
// restart does nothing. The theme and the autostart question are the caller's (they reach the system).
ZelkAppParts appParts(AppUpdater& updater, std::function<DesktopShell*()> shell);

}  // namespace zelk::app
