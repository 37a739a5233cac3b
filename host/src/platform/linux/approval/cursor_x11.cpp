#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/cursor.hpp"

#include "platform/linux/x11/x11_errors.hpp"

namespace zelk::platform {

std::optional<std::pair<int, int>> cursor_position() {
  // One connection, asked ten times a second by a session; reopened when DISPLAY changes.
  static std::mutex mutex;
  static Display* display = nullptr;
  static std::string name;
  x11::install_x11_error_handlers();
  std::lock_guard lock(mutex);
  const char* env = std::getenv("DISPLAY");
  if (!env || !*env) return std::nullopt;
  if (!display || name != env) {
    std::lock_guard xlock(x11::client_lock());
    if (display) XCloseDisplay(display);
    display = XOpenDisplay(env);
    name = env;
    if (!display) return std::nullopt;
  }
  Window root_ret, child;
  int rx, ry, wx, wy;
  unsigned mask;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
    return std::nullopt;
  return std::pair{rx, ry};
}

}  // namespace zelk::platform
