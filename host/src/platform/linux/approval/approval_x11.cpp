#include "platform/approval.hpp"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <sstream>
#include <vector>

#include "platform/linux/x11/x11_errors.hpp"

namespace zelk::platform {
namespace {

constexpr int kWidth = 460;
constexpr int kPad = 16;
constexpr int kButtonW = 110;
constexpr int kButtonH = 32;

// One connection for every prompt of the process: Xft keeps per-connection caches that do not
// survive closing a display and opening a new one at the same address.
// Connections are kept per display name (a changed DISPLAY gets its own).
std::mutex g_mutex;
std::map<std::string, Display*> g_displays;

Display* prompt_display() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  Display*& d = g_displays[name];
  if (!d) d = XOpenDisplay(name);
  return d;
}

// Splits the body into lines that fit the dialog's width.
std::vector<std::string> wrap(Display* d, XftFont* font, const std::string& body, int width) {
  std::vector<std::string> lines;
  std::istringstream paragraphs(body);
  std::string para;
  while (std::getline(paragraphs, para)) {
    std::istringstream words(para);
    std::string word, line;
    while (words >> word) {
      std::string candidate = line.empty() ? word : line + " " + word;
      XGlyphInfo ext;
      XftTextExtentsUtf8(d, font, reinterpret_cast<const FcChar8*>(candidate.data()), static_cast<int>(candidate.size()), &ext);
      if (ext.xOff > width && !line.empty()) {
        lines.push_back(line);
        line = word;
      } else {
        line = candidate;
      }
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

bool ask_yes_no(const ApprovalPrompt& prompt) {
  x11::install_x11_error_handlers();
  std::lock_guard lock(g_mutex);
  std::unique_lock xlock(x11::client_lock());
  Display* d = prompt_display();
  if (!d) return false;
  const int screen = DefaultScreen(d);
  XftFont* font = XftFontOpenName(d, screen, "DejaVu Sans-10");
  if (!font) return false;

  auto lines = wrap(d, font, prompt.body, kWidth - 2 * kPad);
  const int line_h = font->ascent + font->descent + 2;
  const int height = kPad * 3 + static_cast<int>(lines.size()) * line_h + kButtonH;
  const int sw = DisplayWidth(d, screen), sh = DisplayHeight(d, screen);

  XSetWindowAttributes attrs{};
  attrs.background_pixel = WhitePixel(d, screen);
  attrs.event_mask = ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask;
  Window win = XCreateWindow(d, RootWindow(d, screen), (sw - kWidth) / 2, (sh - height) / 2, kWidth, height, 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(prompt.title.data()), static_cast<int>(prompt.title.size()));
  XStoreName(d, win, prompt.title.c_str());
  XClassHint cls{const_cast<char*>("zelk-approval"), const_cast<char*>("ZelkRemote")};
  XSetClassHint(d, win, &cls);
  Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&above), 1);
  Atom dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dialog), 1);
  Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, win, &wm_delete, 1);
  XSizeHints hints{};
  hints.flags = PMinSize | PMaxSize | PPosition;
  hints.min_width = hints.max_width = kWidth;
  hints.min_height = hints.max_height = height;
  XSetWMNormalHints(d, win, &hints);
  XMapRaised(d, win);

  Visual* visual = DefaultVisual(d, screen);
  Colormap cmap = DefaultColormap(d, screen);
  XftDraw* draw = XftDrawCreate(d, win, visual, cmap);
  XftColor black, white, grey, accent;
  XftColorAllocName(d, visual, cmap, "#202020", &black);
  XftColorAllocName(d, visual, cmap, "#ffffff", &white);
  XftColorAllocName(d, visual, cmap, "#e4e4e4", &grey);
  XftColorAllocName(d, visual, cmap, "#1f6feb", &accent);

  const int by = height - kPad - kButtonH;
  const int no_x = kWidth - kPad - kButtonW;
  const int yes_x = no_x - kPad / 2 - kButtonW;
  int focus_yes = 0;  // "No" is preselected, so Enter alone never lets a caller in

  auto text_at = [&](const std::string& s, int x, int y, XftColor* c) {
    XftDrawStringUtf8(draw, c, font, x, y, reinterpret_cast<const FcChar8*>(s.data()), static_cast<int>(s.size()));
  };
  auto button = [&](int x, const std::string& label, bool focused) {
    XftDrawRect(draw, focused ? &accent : &grey, x, by, kButtonW, kButtonH);
    XGlyphInfo ext;
    XftTextExtentsUtf8(d, font, reinterpret_cast<const FcChar8*>(label.data()), static_cast<int>(label.size()), &ext);
    text_at(label, x + (kButtonW - ext.xOff) / 2, by + (kButtonH + font->ascent - font->descent) / 2,
            focused ? &white : &black);
  };
  auto paint = [&] {
    XClearWindow(d, win);
    int y = kPad + font->ascent;
    for (const auto& l : lines) {
      text_at(l, kPad, y, &black);
      y += line_h;
    }
    button(yes_x, prompt.yes, focus_yes);
    button(no_x, prompt.no, !focus_yes);
    XFlush(d);
  };

  const auto deadline = std::chrono::steady_clock::now() + prompt.timeout;
  int answer = -1;  // -1 none yet, 0 no, 1 yes
  const int fd = ConnectionNumber(d);
  while (answer < 0) {
    while (answer < 0 && XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      // The connection outlives a prompt: events left over for an earlier dialog are not answers.
      if (ev.xany.window != win) continue;
      switch (ev.type) {
        case Expose:
          if (ev.xexpose.count == 0) paint();
          break;
        case ButtonPress: {
          const int x = ev.xbutton.x, y = ev.xbutton.y;
          if (y >= by && y < by + kButtonH) {
            if (x >= yes_x && x < yes_x + kButtonW) answer = 1;
            if (x >= no_x && x < no_x + kButtonW) answer = 0;
          }
          break;
        }
        case KeyPress: {
          KeySym ks = XLookupKeysym(&ev.xkey, 0);
          if (ks == XK_Escape) answer = 0;
          if (ks == XK_Return || ks == XK_KP_Enter || ks == XK_space) answer = focus_yes;
          if (ks == XK_Tab || ks == XK_Left || ks == XK_Right) {
            focus_yes = !focus_yes;
            paint();
          }
          break;
        }
        case ClientMessage:
          if (static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete) answer = 0;
          break;
        default:
          break;
      }
    }
    if (answer >= 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      answer = 0;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    xlock.unlock();
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 250)));
    xlock.lock();
  }

  XftColorFree(d, visual, cmap, &black);
  XftColorFree(d, visual, cmap, &white);
  XftColorFree(d, visual, cmap, &grey);
  XftColorFree(d, visual, cmap, &accent);
  XftDrawDestroy(draw);
  XftFontClose(d, font);
  XDestroyWindow(d, win);
  XSync(d, True);
  return answer == 1;
}

}  // namespace zelk::platform
