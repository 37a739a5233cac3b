#include "x_reporter.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelk::app {

struct XReporter::X {
  Display* d = nullptr;
  Window w = 0;
};

XReporter::XReporter(QRect where, QRgb rootColour) : x_(std::make_unique<X>()) {
  Display* d = x_->d = XOpenDisplay(nullptr);
  if (!d) return;
  const Window root = DefaultRootWindow(d);
  XSetWindowBackground(d, root, rootColour & 0xFFFFFF);
  XClearWindow(d, root);
  XSetWindowAttributes a{};
  a.background_pixel = WhitePixel(d, DefaultScreen(d));
  a.event_mask =
      ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask;
  x_->w = XCreateWindow(d, root, where.x(), where.y(), unsigned(where.width()), unsigned(where.height()), 0,
                        CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
  XSizeHints hints{};
  hints.flags = USPosition | PPosition;
  hints.x = where.x();
  hints.y = where.y();
  XSetWMNormalHints(d, x_->w, &hints);
  XStoreName(d, x_->w, "zelk-ui-target");
  XMapWindow(d, x_->w);
  XFlush(d);
}

XReporter::~XReporter() {
  if (x_->d) XCloseDisplay(x_->d);
}

bool XReporter::ok() const { return x_->d != nullptr; }

void XReporter::focus() {
  XSetInputFocus(x_->d, x_->w, RevertToParent, CurrentTime);
  XFlush(x_->d);
}

const std::vector<XReporter::Event>& XReporter::pump() {
  while (XPending(x_->d)) {
    XEvent e;
    XNextEvent(x_->d, &e);
    if (e.type == MappingNotify) {
      // The agent types characters without a key on a temporarily mapped spare key.
      XRefreshKeyboardMapping(&e.xmapping);
      continue;
    }
    Event out{e.type};
    if (e.type == ButtonPress || e.type == ButtonRelease) {
      out.button = int(e.xbutton.button);
      out.root = {e.xbutton.x_root, e.xbutton.y_root};
    } else if (e.type == KeyPress) {
      char buf[16];
      KeySym sym = 0;
      XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
      const char* name = XKeysymToString(sym);
      out.keysym = name ? name : "?";
    }
    events_.push_back(out);
  }
  return events_;
}

bool XReporter::saw(int type) {
  for (const auto& e : pump())
    if (e.type == type) return true;
  return false;
}

std::vector<std::string> XReporter::keysSince(size_t from) {
  std::vector<std::string> out;
  const auto& all = pump();
  for (size_t i = from; i < all.size(); ++i)
    if (all[i].type == KeyPress) out.push_back(all[i].keysym);
  return out;
}

}  // namespace zelk::app
