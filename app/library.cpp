// libapp.so: the desktop app as the runner loads it. The whole core is linked in (see CMakeLists.txt).
#include <QApplication>
#include <QDBusConnection>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <memory>
#include <optional>

#include "core/app_update.hpp"
#include "core/desktop_shell.hpp"
#include "core/host_controller.hpp"
#include "core/startup.hpp"
#include "core/strings.hpp"
#include "core/test_mode.hpp"
#include "ui/home/home_nav.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/shell/app_parts.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/desktop_shell_qt.hpp"
#include "ui/shell/zelk_app.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {
namespace {

// The system's light or dark choice, read once from the desktop portal; the theme follows it when the
// stored choice is "system".
struct SystemTheme {
  std::optional<bool> dark;
  QString choice = QStringLiteral("system");
  void apply() { applyTheme(*qApp, buildTheme(resolveBrightness(choice, dark))); }
};

}  // namespace
}  // namespace zelk::app

// The one entry the runner calls with its own command line; returns when the app ends. The runner
// makes the QApplication itself (it turns a missing display into a plain message) and then shows,
// places and brings forward the window the app makes here.
extern "C" __attribute__((visibility("default"))) int zelk_app_main(int argc, char** argv) {
  using namespace zelk::app;
  std::optional<QApplication> own;
  if (!QCoreApplication::instance()) own.emplace(argc, argv);
  // Closing the window hides it into the notification area; only the shell ends the app.
  QApplication::setQuitOnLastWindowClosed(false);

  SystemTheme theme;
  HomeNav homeNav;
  std::unique_ptr<AppContext> ctx;
  QPointer<ZelkApp> root;
  if (!isTestMode())
    readSystemDark(QDBusConnection::sessionBus(), [&theme, &root](std::optional<bool> dark) {
      const Brightness before = Theme::current().brightness;
      theme.dark = dark;
      theme.apply();
      // Screens built before the answer came read the colours of the other variant.
      if (root && Theme::current().brightness != before) root->themeApplied();
    });
  QtStartupUi ui;
  ui.buildRoot = [&](AppGlobals& g) {
    ctx = std::make_unique<AppContext>(
        AppContext{*g.settings, *g.addressBook, *g.thumbs, *g.openSessions, *g.hostCtl, homeNav});
    ZelkAppParts parts = appParts(AppUpdater::instance(), [&ui] { return ui.shell; });
    parts.applyTheme = [&theme](const QString& choice) {
      theme.choice = choice;
      theme.apply();
    };
    root = new ZelkApp(*ctx, std::move(parts), ui.mainWindow());
    auto* layout = new QVBoxLayout(ui.mainWindow());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(root);
  };
  ui.askAutostart = [](QWidget* window, std::function<void(bool)> answer) {
    const S s = S::of();
    confirmDialog(window, s.t(QStringLiteral("autostart_ask_title")),
                  s.t(Autostart::askKey(QSystemTrayIcon::isSystemTrayAvailable())),
                  s.t(QStringLiteral("autostart_yes")), QStringLiteral("power_settings_new"), std::move(answer));
  };
  QApplication::setWindowIcon(appIcon());
  AppGlobals globals = startApp(QApplication::arguments(), ui, AppUpdater::instance());
  ui.shell = globals.shell.get();
  // Without a notification area the window's close ends the app: connected sessions are asked about.
  globals.shell->confirmQuit = [&globals, &ui](std::function<void(bool)> answer) {
    confirmEndSessions(ui.mainWindow(), *globals.openSessions, *globals.addressBook, std::move(answer));
  };
  // The screens go before the objects they were given, and the sessions say goodbye on the way out.
  return runApp(root);
}
