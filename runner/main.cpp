// zelk_remote: the program a person starts. It answers the installer's hooks, keeps one instance per
// user session, loads the app library beside itself and hosts the app's main window.
#include <dlfcn.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "installer_hook.hpp"
#include "single_instance.hpp"
#include "window_host.hpp"

namespace {

using zelk::runner::WindowHost;

std::chrono::milliseconds hookWait() {
#ifdef ZELK_TEST_HOOKS
  // Tests check the limit without waiting the whole of it.
  if (const char* ms = std::getenv("ZELK_TEST_HOOK_WAIT_MS"); ms && *ms) return std::chrono::milliseconds(std::atol(ms));
#endif
  return zelk::runner::kUninstallWait;
}

// The whole command line, the program's own path included.
bool startsHidden(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (std::string(argv[i]).find("--minimized") != std::string::npos) return true;
  return false;
}

bool g_makingApplication = false;
QtMessageHandler g_previousHandler = nullptr;

// Without a display Qt ends the process with an abort; a person starting the program from a terminal
// gets a plain message and exit code 1 instead.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg && g_makingApplication) {
    std::fprintf(stderr,
                 "zelk_remote: no display to show the window on (DISPLAY or WAYLAND_DISPLAY unset or not "
                 "reachable): %s\n",
                 message.section(u'\n', 0, 0).toLocal8Bit().constData());
    std::fflush(stderr);
    ::_exit(1);
  }
  if (g_previousHandler) g_previousHandler(type, context, message);
}

std::unique_ptr<QApplication> makeApplication(int& argc, char** argv) {
  g_previousHandler = qInstallMessageHandler(messageHandler);
  g_makingApplication = true;
  auto app = std::make_unique<QApplication>(argc, argv);
  g_makingApplication = false;
  qInstallMessageHandler(g_previousHandler);
  return app;
}

using AppEntry = int (*)(int, char**);

AppEntry loadApp(const QString& path) {
  void* lib = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "zelk_remote: the app library cannot be loaded: %s\n", ::dlerror());
    return nullptr;
  }
  // The library stays loaded for the rest of the process.
  auto entry = reinterpret_cast<AppEntry>(::dlsym(lib, "zelk_app_main"));
  if (!entry) std::fprintf(stderr, "zelk_remote: %s has no entry zelk_app_main\n", path.toLocal8Bit().constData());
  return entry;
}

}  // namespace

int main(int argc, char** argv) {
  // Hooks come before the single-instance test: the uninstall hook runs even beside a running app.
  if (zelk::runner::runInstallerHook(std::vector<std::string>(argv + 1, argv + argc), hookWait())) return 0;
  const bool hidden = startsHidden(argc, argv);

  const QString folder = zelk::runner::runtimeFolder();
  const auto lock = zelk::runner::acquireInstanceLock(folder);
  if (lock == zelk::runner::InstanceLock::heldByAnother) {
    QCoreApplication core(argc, argv);
    zelk::runner::askFirstInstanceToShow(folder);
    return 0;
  }

  std::unique_ptr<QApplication> app = makeApplication(argc, argv);
  WindowHost host(hidden);
  zelk::runner::InstanceServer server([&host] { host.bringForward(); });
  // Without the lock this is a first instance all the same, only one that others cannot reach.
  if (lock == zelk::runner::InstanceLock::acquired) server.listen(folder);

  const AppEntry entry = loadApp(QCoreApplication::applicationDirPath() + QStringLiteral("/data/libapp.so"));
  if (!entry) return 1;
  // The app makes its window while starting; the runner takes it over once the event loop runs.
  QTimer::singleShot(0, &host, [&host] {
    QWidget* window = WindowHost::findMainWindow();
    if (!window) {
      std::fprintf(stderr, "zelk_remote: the app made no main window\n");
      QCoreApplication::exit(1);
      return;
    }
    host.adopt(window);
  });
  return entry(argc, argv);
}
