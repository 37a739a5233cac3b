#pragma once
// Xlib's error handlers are process-wide, and its defaults end the process on any protocol error and
// on a lost connection. Every module that talks to X calls install_x11_error_handlers() before its
// first connection: the host's handlers never end the process; a lost connection is then handled per
// display by its exit handler (XSetIOErrorExitHandler). A thread that wants to know about protocol
// errors on its own connection registers a hook; everything else is ignored.
#include <X11/Xlib.h>

#include <functional>
#include <mutex>

namespace zelk::platform::x11 {

void install_x11_error_handlers();

// The extension client libraries (RandR, XFixes, XDamage, XShm and XRender on Xext, and Xft) keep
// process-wide lists of the displays they serve, and one thread setting a display up or closing it while
// another does the same corrupts the heap. Every connection of the host is therefore opened, set up,
// used for extension calls and closed under this one lock; a thread waiting for events releases it while
// it waits. Recursive, so that a failed set-up can close its display while holding it.
std::recursive_mutex& client_lock();

// Called on this thread for every protocol error that this thread's Xlib calls receive.
void set_thread_error_hook(std::function<void(Display*, XErrorEvent*)> hook);

}  // namespace zelk::platform::x11
