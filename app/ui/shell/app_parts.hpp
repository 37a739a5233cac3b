#pragma once
// The app's real screens: the first-run flow and the app shell with what it builds on demand (session
// tabs, remote-access and settings pages, this computer's access card, the update banner). The runner's
// library and the whole-app test build the same app from here.
#include <chrono>
#include <functional>

#include <QPointer>

#include "ui/shell/zelk_app.hpp"

namespace zelk::app {

class AppUpdater;
class DesktopShell;

// `shell` gives the desktop shell once start-up has made it; while it gives none, the update banner's
// restart does nothing. The theme and the autostart question are the caller's (they reach the system).
ZelkAppParts appParts(AppUpdater& updater, std::function<DesktopShell*()> shell);

// How long an ending app waits for its sessions' goodbyes: the hang-up asks for a last thumbnail (up to
// 1.5 s) before its bye, waits for the host to have the bye (up to RemoteSession::kGoodbyeLimit, 1.5 s)
// and then for the connection's threads; a stuck session must not hold the exit up for longer than this.
inline constexpr std::chrono::milliseconds kEndSessionsLimit{4000};

// The app's event loop: runs until the app ends (its Quit, the window's close without a notification
// area, SIGTERM or SIGINT), then hides the window and ends every open session as its hang-up does, so
// that each host learns it at once, waiting at most kEndSessionsLimit; threads whose sessions have gone
// (a decode still under way) are joined before it returns. `root` is gone afterwards.
// Gives the loop's exit code.
int runApp(QPointer<ZelkApp>& root);

}  // namespace zelk::app
