#include "platform/linux/x11/x11_errors.hpp"

#include <mutex>

namespace zelk::platform::x11 {
namespace {

thread_local std::function<void(Display*, XErrorEvent*)> t_hook;

int on_error(Display* d, XErrorEvent* e) {
  if (t_hook) t_hook(d, e);
  return 0;
}

int on_io_error(Display*) { return 0; }

}  // namespace

void install_x11_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
  });
}

std::recursive_mutex& client_lock() {
  static std::recursive_mutex lock;
  return lock;
}

void set_thread_error_hook(std::function<void(Display*, XErrorEvent*)> hook) { t_hook = std::move(hook); }

}  // namespace zelk::platform::x11
