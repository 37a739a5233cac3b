// Stands in for the per-session agent in the local-attacker tests: it does what the real agent does
// with the session's environment and folders (connects to the display, opens the sound loopback,
// writes its panel file) with the rights it was started with, reports how it was started and what it
// reached, then waits to be ended.
#include <X11/Xlib.h>
#undef Status
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "paths/user_files.hpp"
#include "platform/audio.hpp"

namespace {
std::atomic<bool> g_stop{false};
void on_term(int) { g_stop = true; }
}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGTERM, on_term);
  const pid_t service = ::getppid();
  const char* out_dir = std::getenv("ZELK_TEST_AGENTS");
  if (!out_dir) return 2;
  const std::string out = std::string(out_dir) + "/" + std::to_string(::getpid());

  if (std::getenv("DISPLAY")) {
    if (Display* d = XOpenDisplay(nullptr)) XCloseDisplay(d);
  }
  std::string sound = "none";
  if (std::getenv("PULSE_SERVER")) {
    auto opened = zelk::platform::open_default_loopback();
    if (opened.capture) {
      auto started = opened.capture->start();
      sound = started ? "ok" : started.error().chain();
    } else {
      sound = opened.error.cause.chain();
    }
  }
  // The sound client ran with the user's file-system identity on this thread, and a change of identity
  // clears the parent-death signal the service set: armed again, so the probe still dies with a
  // service that is killed outright and leaves no listener it inherited behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != service) return 1;
  std::string panel = "none";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "--panel-dir") continue;
    // As the agent writes panel.json at its start.
    auto dir = zelk::paths::open_folder(argv[i + 1], true);
    auto written = dir ? zelk::paths::write_file_at(*dir, "panel.json", "{}") : zelk::Status(dir.error());
    panel = written ? "ok" : written.error().chain();
  }
  {
    std::ofstream f(out + ".tmp");
    f << "uid=" << ::getuid() << "\n";
    for (int i = 1; i < argc; ++i) f << "arg=" << argv[i] << "\n";
    for (const char* name : {"XAUTHORITY", "PULSE_COOKIE", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(name)) f << "env." << name << "=" << v << "\n";
    f << "sound=" << sound << "\n";
    f << "panel=" << panel << "\n";
  }
  ::rename((out + ".tmp").c_str(), (out + ".report").c_str());
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
