#pragma once
// Xlib's error handlers are process-wide, and its defaults end the process on any protocol error and
// on a lost connection. Every module that talks to X calls install_x11_error_handlers() before its
// first connection: the host's handlers never end the process; a lost connection is then handled per
// display by its exit handler (XSetIOErrorExitHandler). A thread that wants to know about protocol
// errors on its own connection registers a hook; everything else is ignored.
#include <X11/Xlib.h>

#include <functional>

namespace zelk::platform::x11 {

void install_x11_error_handlers();

// Called on this thread for every protocol error that this thread's Xlib calls receive.
void set_thread_error_hook(std::function<void(Display*, XErrorEvent*)> hook);

}  // namespace zelk::platform::x11
