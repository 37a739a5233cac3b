#include "core/startup.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include "core/app_update.hpp"
#include "core/applog.hpp"
#include "core/host_api.hpp"
#include "core/settings.hpp"
#include "core/test_mode.hpp"

namespace zelk::app {

AppGlobals startApp(const QStringList& arguments, StartupUi& ui, AppUpdater& updater) {
  AppGlobals g;
  g.settings = AppSettings::load();
  AppLog::i(QStringLiteral("başlangıç: ") + QCoreApplication::applicationFilePath() + QStringLiteral(" | cwd ") +
            QDir::currentPath());
  g.shell = std::make_unique<DesktopShell>(*g.settings, updater);
  const bool testMode = isTestMode();
  // Test mode makes no window or tray at all.
  if (!testMode) g.shell->init(arguments, ui.tray(), ui.window());
  const bool minimized = g.shell->startedMinimized();
  if (!testMode) ui.showRoot(minimized);
  updater.startAuto();
  if (!testMode && !minimized && g.settings->onboarded()) {
    AppSettings* settings = g.settings.get();
    QTimer::singleShot(800, [settings, &ui] {
      Autostart::askOnce(*settings, [&ui](std::function<void(bool)> answer) { ui.confirmAutostart(std::move(answer)); });
    });
  }
  if (!testMode) {
    HostApi::discover([](std::shared_ptr<HostApi> api) {
      // A foreign agent is not started over; the host controller shows it.
      if (!api && HostApi::lastProblem == HostProblem::notRunning) HostApi::startLocalHost(false);
    });
  }
  return g;
}

}  // namespace zelk::app
