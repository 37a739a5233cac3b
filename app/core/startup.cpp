#include "core/startup.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include "core/app_update.hpp"
#include "core/applog.hpp"
#include "core/host_api.hpp"
#include "core/host_controller.hpp"
#include "core/settings.hpp"
#include "core/test_mode.hpp"
#include "zelk/rtc/runtime.hpp"

namespace zelk::app {

void offerAutostart(AppSettings& settings, StartupUi& ui) {
  Autostart::askOnce(settings, [&ui](std::function<void(bool)> answer) { ui.confirmAutostart(std::move(answer)); });
}

AppGlobals startApp(const QStringList& arguments, StartupUi& ui, AppUpdater& updater,
                    std::function<Status()> initRtc, std::unique_ptr<SecretStore> secrets) {
  AppGlobals g;
  // Settings, address book and thumbnails are ready before any screen, so screens read them at once.
  g.settings = AppSettings::load();
  g.secrets = secrets ? std::move(secrets) : std::make_unique<KeychainSecretStore>();
  g.addressBook = std::make_unique<AddressBook>(g.settings->store(), *g.secrets);
  g.thumbs = ThumbStore::load();
  AppLog::i(QStringLiteral("başlangıç: ") + QCoreApplication::applicationFilePath() + QStringLiteral(" | cwd ") +
            QDir::currentPath() + QStringLiteral(" | pano ") + QString::number(g.addressBook->items().size()) +
            QStringLiteral(" kayıt"));
  g.shell = std::make_unique<DesktopShell>(*g.settings, updater);
  const bool testMode = isTestMode();
  // Test mode sets up no window or tray.
  if (!testMode) g.shell->init(arguments, ui.tray(), ui.window());
  const bool minimized = g.shell->startedMinimized();
  // Received pictures are shown as they are decoded (the stack's sinks do not wait on a clock), so the
  // set-up only has to load the stack; sessions fail on their own when it cannot be loaded.
  if (const Status stack = initRtc ? initRtc() : rtc::initialize(); !stack)
    AppLog::i(QStringLiteral("WebRTC başlatma: ") + QString::fromStdString(stack.error().message()));
  g.openSessions = std::make_unique<OpenSessions>();
  g.hostCtl = &HostController::instance();
  ui.showRoot(g, minimized);
  updater.startAuto();
  if (!testMode && !minimized && g.settings->onboarded()) {
    AppSettings* settings = g.settings.get();
    QTimer::singleShot(800, [settings, &ui] { offerAutostart(*settings, ui); });
  }
  if (!testMode) {
    HostApi::discover([](std::shared_ptr<HostApi> api) {
      // A foreign agent is not started over; the host controller shows it.
      if (!api && HostApi::lastProblem == HostProblem::notRunning) HostApi::startLocalHost(false, [](bool) {});
    });
  }
  return g;
}

}  // namespace zelk::app
