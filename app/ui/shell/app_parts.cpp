#include "ui/shell/app_parts.hpp"

#include <QApplication>

#include "core/app_update.hpp"
#include "core/left_threads.hpp"
#include "core/quit_signals.hpp"
#include "core/session.hpp"
#include "ui/host_panel/host_panel.hpp"
#include "ui/session/session_screen.hpp"
#include "ui/settings/settings_screen.hpp"
#include "ui/settings/welcome_screen.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/screen_factory.hpp"

namespace zelk::app {

ZelkAppParts appParts(AppUpdater& updater, std::function<DesktopShell*()> shell) {
  ZelkAppParts parts;
  parts.welcome = [](AppContext& c, std::function<void()> done) { return new WelcomeScreen(c, std::move(done)); };
  parts.shell = [&updater, shell = std::move(shell)](AppContext& c) {
    ScreenFactory f;
    f.session = [&c](int tabId, QWidget* parent) -> QWidget* { return new SessionScreen(c, tabId, parent); };
    f.hostPanel = [&c](QWidget* parent) -> QWidget* { return new HostPanel(c, parent); };
    // The banner's and the settings row's restart buttons.
    auto restart = [&updater, shell] {
      if (DesktopShell* s = shell ? shell() : nullptr) restartForUpdate(updater, *s);
    };
    f.settings = [&c, &updater, restart](QWidget* parent) -> QWidget* {
      return new SettingsScreen(c, parent, &updater, restart);
    };
    f.accessCard = [&c](QWidget* parent) -> QWidget* { return new AccessCard(c.hostCtl, false, parent); };
    f.updater = &updater;
    f.restartForUpdate = restart;
    return new AppShell(c, std::move(f));
  };
  parts.refresh = [](QWidget* screen) {
    if (auto* shell = dynamic_cast<AppShell*>(screen)) shell->refreshLooks();
  };
  return parts;
}

int runApp(QPointer<ZelkApp>& root) {
  QuitOnSignals endOnSignals;
  const int code = QApplication::exec();
  if (root) {
    root->window()->hide();
    // The session screens go with the root view, and each begins its session's close as it goes.
    delete root;
  }
  RemoteSession::finishClosing(kEndSessionsLimit);
  LeftThreads::instance().finish();
  return code;
}

}  // namespace zelk::app
