// The session panel as an override-redirect X window: the window manager neither decorates, moves nor
// focuses it. Text is drawn with Xft into a back buffer that is copied to the window in one step.
#include "platform/panel.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/Xft/Xft.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
#include <fontconfig/fontconfig.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "zelk/text.hpp"

#include "platform/linux/x11/x11_errors.hpp"

namespace zelk::platform {

namespace {

// The host must outlive a window that vanished under it and a display that went away.
void install_error_handler() { x11::install_x11_error_handlers(); }

// A lost server connection marks the display broken instead of ending the process.
void note_io_error(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

struct DisplayCloser {
  void operator()(Display* d) const {
    if (!d) return;
    std::lock_guard lock(x11::client_lock());
    XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open_display() {
  install_error_handler();
  std::lock_guard lock(x11::client_lock());
  return DisplayPtr(XOpenDisplay(nullptr));
}

std::vector<long> cardinal_property(Display* d, Window w, const char* name) {
  std::vector<long> out;
  Atom prop = XInternAtom(d, name, True);
  if (prop == None) return out;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1024, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    if (type == XA_CARDINAL && format == 32) {
      const long* v = reinterpret_cast<const long*>(data);  // Xlib hands 32-bit items as longs
      out.assign(v, v + count);
    }
    XFree(data);
  }
  return out;
}

// Draws on the back buffer. Fonts and colours live as long as the window.
class XCanvas final : public PanelCanvas {
 public:
  XCanvas(Display* d, Drawable target, Visual* visual, Colormap cmap, int screen)
      : d_(d), target_(target), screen_(screen), visual_(visual), cmap_(cmap) {
    gc_ = XCreateGC(d_, target, 0, nullptr);
    draw_ = XftDrawCreate(d_, target, visual, cmap);
  }
  ~XCanvas() override {
    for (auto& [key, font] : fonts_)
      if (font) XftFontClose(d_, font);
    for (auto& [key, font] : fallback_)
      if (font) XftFontClose(d_, font);
    for (auto& [key, colour] : colours_) XftColorFree(d_, visual_, cmap_, &colour);
    if (draw_) XftDrawDestroy(draw_);
    XFreeGC(d_, gc_);
  }
  bool ok() const { return draw_ != nullptr; }

  void fill_rect(const PanelRect& r, PanelColour c) override {
    if (r.width() <= 0 || r.height() <= 0) return;
    use(c);
    XFillRectangle(d_, target(), gc_, r.left, r.top, r.width(), r.height());
  }
  void fill_ellipse(const PanelRect& r, PanelColour c) override {
    if (r.width() <= 0 || r.height() <= 0) return;
    use(c);
    XFillArc(d_, target(), gc_, r.left, r.top, r.width(), r.height(), 0, 360 * 64);
  }
  void fill_round_rect(const PanelRect& r, int diameter, PanelColour c) override {
    const int w = r.width(), h = r.height();
    if (w <= 0 || h <= 0) return;
    const int dd = std::clamp(diameter, 0, std::min(w, h));
    const int rad = dd / 2;
    use(c);
    XFillRectangle(d_, target(), gc_, r.left + rad, r.top, w - 2 * rad, h);
    XFillRectangle(d_, target(), gc_, r.left, r.top + rad, w, h - 2 * rad);
    if (dd == 0) return;
    XFillArc(d_, target(), gc_, r.left, r.top, dd, dd, 0, 360 * 64);
    XFillArc(d_, target(), gc_, r.right - dd, r.top, dd, dd, 0, 360 * 64);
    XFillArc(d_, target(), gc_, r.left, r.bottom - dd, dd, dd, 0, 360 * 64);
    XFillArc(d_, target(), gc_, r.right - dd, r.bottom - dd, dd, dd, 0, 360 * 64);
  }
  int text_width(const PanelFont& f, std::string_view text) override {
    int width = 0;
    for (const Run& run : runs(f, text)) width += advance(run);
    return width;
  }
  void draw_text(const PanelFont& f, PanelColour c, const PanelRect& box, std::string_view text,
                 bool centre) override {
    XftFont* font = font_for(f);
    if (!font || text.empty() || box.width() <= 0 || box.height() <= 0) return;
    XRectangle clip{static_cast<short>(box.left), static_cast<short>(box.top),
                    static_cast<unsigned short>(box.width()), static_cast<unsigned short>(box.height())};
    XftDrawSetClipRectangles(draw_, 0, 0, &clip, 1);
    const std::vector<Run> parts = runs(f, text);
    int w = 0;
    for (const Run& run : parts) w += advance(run);
    int x = centre ? box.left + (box.width() - w) / 2 : box.left;
    // One baseline for every run, from the main font.
    const int y = box.top + (box.height() - (font->ascent + font->descent)) / 2 + font->ascent;
    for (const Run& run : parts) {
      XftDrawStringUtf8(draw_, colour(c), run.font, x, y, reinterpret_cast<const FcChar8*>(run.text.data()),
                        static_cast<int>(run.text.size()));
      x += advance(run);
    }
    XftDrawSetClip(draw_, nullptr);
  }

 private:
  Drawable target() const { return target_; }
  XftColor* colour(PanelColour c) {
    const unsigned key = (unsigned(c.r) << 16) | (unsigned(c.g) << 8) | c.b;
    auto it = colours_.find(key);
    if (it == colours_.end()) {
      XRenderColor rc{static_cast<unsigned short>(c.r * 257), static_cast<unsigned short>(c.g * 257),
                      static_cast<unsigned short>(c.b * 257), 0xFFFF};
      XftColor xc{};
      XftColorAllocValue(d_, visual_, cmap_, &rc, &xc);
      it = colours_.emplace(key, xc).first;
    }
    return &it->second;
  }
  void use(PanelColour c) { XSetForeground(d_, gc_, colour(c)->pixel); }
  using FontKey = std::pair<int, int>;
  static FontKey key_of(const PanelFont& f) { return {static_cast<int>(std::lround(f.pixel_size * 64)), f.weight}; }

  FcPattern* base_pattern(const PanelFont& f) {
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddDouble(p, FC_PIXEL_SIZE, f.pixel_size);
    FcPatternAddInteger(p, FC_WEIGHT, FcWeightFromOpenType(f.weight));
    FcPatternAddBool(p, FC_ANTIALIAS, FcTrue);
    return p;
  }
  XftFont* open_matching(FcPattern* wanted) {
    FcResult result;
    FcPattern* match = XftFontMatch(d_, screen_, wanted, &result);
    FcPatternDestroy(wanted);
    if (!match) return nullptr;
    XftFont* font = XftFontOpenPattern(d_, match);  // takes the pattern
    if (!font) FcPatternDestroy(match);
    return font;
  }
  XftFont* font_for(const PanelFont& f) {
    const FontKey key = key_of(f);
    auto it = fonts_.find(key);
    if (it != fonts_.end()) return it->second;
    XftFont* font = open_matching(base_pattern(f));
    fonts_.emplace(key, font);
    return font;
  }
  // The main font, or for a character it lacks the font that the system's font settings offer for it,
  // as the desktop's own text rendering would; the main font (its missing-glyph box) when none has it.
  XftFont* font_for_char(const PanelFont& f, XftFont* main, char32_t c) {
    if (XftCharExists(d_, main, c)) return main;
    const auto key = std::make_pair(key_of(f), c);
    auto it = fallback_.find(key);
    if (it != fallback_.end()) return it->second ? it->second : main;
    FcPattern* wanted = base_pattern(f);
    FcCharSet* set = FcCharSetCreate();
    FcCharSetAddChar(set, c);
    FcPatternAddCharSet(wanted, FC_CHARSET, set);
    FcCharSetDestroy(set);
    XftFont* font = open_matching(wanted);
    if (font && !XftCharExists(d_, font, c)) {
      XftFontClose(d_, font);
      font = nullptr;
    }
    fallback_.emplace(key, font);
    return font ? font : main;
  }

  struct Run {
    XftFont* font;
    std::string text;
  };
  std::vector<Run> runs(const PanelFont& f, std::string_view text) {
    std::vector<Run> out;
    XftFont* main = font_for(f);
    if (!main) return out;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t start = i;
      XftFont* font = font_for_char(f, main, text::next_char(text, i));
      if (out.empty() || out.back().font != font) out.push_back({font, {}});
      out.back().text.append(text.substr(start, i - start));
    }
    return out;
  }
  int advance(const Run& run) {
    XGlyphInfo info{};
    XftTextExtentsUtf8(d_, run.font, reinterpret_cast<const FcChar8*>(run.text.data()),
                       static_cast<int>(run.text.size()), &info);
    return info.xOff;
  }

  Display* d_;
  Drawable target_;
  int screen_;
  Visual* visual_;
  Colormap cmap_;
  GC gc_;
  XftDraw* draw_ = nullptr;
  std::map<FontKey, XftFont*> fonts_;
  std::map<std::pair<FontKey, char32_t>, XftFont*> fallback_;  // null: no installed font has it
  std::map<unsigned, XftColor> colours_;
};

class X11PanelWindow final : public PanelWindow {
 public:
  X11PanelWindow(DisplayPtr d, const PanelRect& rect, const std::string& title, PanelView& view)
      : d_(std::move(d)), view_(view), width_(rect.width()), height_(rect.height()) {
    Display* dpy = d_.get();
    XSetIOErrorExitHandler(dpy, note_io_error, &io_error_);
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixmap = None;  // the back buffer covers every pixel
    attrs.event_mask = ExposureMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask |
                       VisibilityChangeMask | StructureNotifyMask;
    window_ = XCreateWindow(dpy, root, rect.left, rect.top, static_cast<unsigned>(width_),
                            static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixmap | CWEventMask, &attrs);
    if (!window_) return;

    XStoreName(dpy, window_, title.c_str());
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    XChangeProperty(dpy, window_, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XClassHint cls{const_cast<char*>("zelk-panel"), const_cast<char*>("ZelkRemoteSessionPanel")};
    XSetClassHint(dpy, window_, &cls);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(dpy, window_, &hints);
    const Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
    XChangeProperty(dpy, window_, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
    wm_protocols_ = XInternAtom(dpy, "WM_PROTOCOLS", False);
    wm_delete_ = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(dpy, window_, &wm_delete_, 1);

    arrow_ = XCreateFontCursor(dpy, XC_left_ptr);
    hand_ = XCreateFontCursor(dpy, XC_hand2);
    XDefineCursor(dpy, window_, arrow_);

    buffer_ = XCreatePixmap(dpy, window_, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                            static_cast<unsigned>(DefaultDepth(dpy, screen)));
    std::lock_guard xlock(x11::client_lock());
    canvas_ = std::make_unique<XCanvas>(dpy, buffer_, DefaultVisual(dpy, screen), DefaultColormap(dpy, screen),
                                        screen);
    copy_gc_ = XCreateGC(dpy, window_, 0, nullptr);
    // A paint with no state draws nothing; the buffer then shows a plain panel instead of garbage.
    if (canvas_->ok()) canvas_->fill_rect({0, 0, width_, height_}, {0x0C, 0x1A, 0x30});
    // Creation errors arrive late and are ignored by the handler: ask whether the window exists.
    XWindowAttributes wa;
    if (!XGetWindowAttributes(dpy, window_, &wa)) window_ = 0;
  }

  ~X11PanelWindow() override {
    std::lock_guard xlock(x11::client_lock());
    Display* dpy = d_.get();
    // After a lost connection Xlib drops every request unsent, so the same freeing path serves both.
    canvas_.reset();
    if (copy_gc_) XFreeGC(dpy, copy_gc_);
    if (buffer_) XFreePixmap(dpy, buffer_);
    if (arrow_) XFreeCursor(dpy, arrow_);
    if (hand_) XFreeCursor(dpy, hand_);
    if (window_ && !destroyed_ && !io_error_) XDestroyWindow(dpy, window_);
    if (!io_error_) XSync(dpy, False);
    d_.reset();
  }

  bool ok() const { return window_ && buffer_ && canvas_ && canvas_->ok() && !io_error_; }
  std::uintptr_t handle() const override { return window_; }

  void run(std::chrono::milliseconds tick) override {
    Display* dpy = d_.get();
    XMapRaised(dpy, window_);
    XFlush(dpy);
    auto next_tick = std::chrono::steady_clock::now() + tick;
    const int fd = ConnectionNumber(dpy);
    while (!closed_ && !io_error_) {
      while (!closed_ && !io_error_ && XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      if (closed_ || io_error_) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_tick) {
        repaint();
        next_tick = now + tick;
        continue;
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count() + 1;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(wait)) > 0 && (p.revents & (POLLERR | POLLHUP)) && !XPending(dpy))
        break;
    }
    if (!io_error_ && !destroyed_) {
      XDestroyWindow(dpy, window_);
      destroyed_ = true;
      XSync(dpy, False);
    }
  }

 private:
  void handle(const XEvent& ev) {
    switch (ev.type) {
      case Expose:
        if (ev.xexpose.count == 0) repaint();
        break;
      case MotionNotify:
        pointer(ev.xmotion.x, ev.xmotion.y, PointerEvent::Move);
        break;
      case ButtonRelease:
        if (ev.xbutton.button == Button1) pointer(ev.xbutton.x, ev.xbutton.y, PointerEvent::Release);
        break;
      case ClientMessage:
        if (ev.xclient.message_type == wm_protocols_ && ev.xclient.format == 32 &&
            static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete_)
          closed_ = true;
        break;
      case VisibilityNotify:
        // Override-redirect windows are not kept on top by the window manager; climb back ourselves.
        if (ev.xvisibility.state != VisibilityUnobscured) XRaiseWindow(d_.get(), window_);
        break;
      case DestroyNotify:
        if (ev.xdestroywindow.window == window_) closed_ = destroyed_ = true;
        break;
      default:
        break;
    }
  }

  void pointer(int x, int y, PointerEvent kind) {
    bool over = false;
    const PointerAction action = view_.pointer(x, y, kind, over);
    if (over != hand_shown_) {
      XDefineCursor(d_.get(), window_, over ? hand_ : arrow_);
      hand_shown_ = over;
    }
    if (action == PointerAction::Close) closed_ = true;
  }

  void repaint() {
    std::lock_guard xlock(x11::client_lock());
    view_.paint(*canvas_, width_, height_);
    XCopyArea(d_.get(), buffer_, window_, copy_gc_, 0, 0, static_cast<unsigned>(width_),
              static_cast<unsigned>(height_), 0, 0);
    XFlush(d_.get());
  }

  DisplayPtr d_;
  PanelView& view_;
  int width_, height_;
  Window window_ = 0;
  Pixmap buffer_ = 0;
  GC copy_gc_ = nullptr;
  Cursor arrow_ = 0, hand_ = 0;
  Atom wm_protocols_ = 0, wm_delete_ = 0;
  std::unique_ptr<XCanvas> canvas_;
  std::atomic<bool> io_error_{false};
  bool closed_ = false, destroyed_ = false, hand_shown_ = false;
};

}  // namespace

std::optional<double> panel_display_dpi() {
  DisplayPtr d = open_display();
  if (!d) return std::nullopt;
  const char* resources = XResourceManagerString(d.get());
  if (!resources) return std::nullopt;
  XrmInitialize();
  XrmDatabase db = XrmGetStringDatabase(resources);
  if (!db) return std::nullopt;
  std::optional<double> dpi;
  char* type = nullptr;
  XrmValue value{};
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
    const std::string text(value.addr, value.size ? value.size - 1 : 0);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str()) dpi = v;
  }
  XrmDestroyDatabase(db);
  return dpi;
}

std::optional<PanelScreen> panel_screen() {
  std::lock_guard lock(x11::client_lock());
  DisplayPtr d = open_display();
  if (!d) return std::nullopt;
  Display* dpy = d.get();
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  PanelScreen out;
  out.primary_monitor = {0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};

  int event_base, error_base;
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    int n = 0;
    if (XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, True, &n)) {
      const XRRMonitorInfo* pick = nullptr;
      for (int i = 0; i < n && !pick; ++i)
        if (mons[i].primary) pick = &mons[i];
      for (int i = 0; i < n && !pick; ++i)
        if (mons[i].x == 0 && mons[i].y == 0) pick = &mons[i];
      if (!pick && n > 0) pick = &mons[0];
      if (pick) out.primary_monitor = {pick->x, pick->y, pick->x + pick->width, pick->y + pick->height};
      XRRFreeMonitors(mons);
    }
  }

  const std::vector<long> area = cardinal_property(dpy, root, "_NET_WORKAREA");
  std::size_t desktop = 0;
  if (auto current = cardinal_property(dpy, root, "_NET_CURRENT_DESKTOP"); !current.empty() && current[0] >= 0)
    desktop = static_cast<std::size_t>(current[0]);
  if (area.size() < 4 * (desktop + 1)) desktop = 0;
  if (area.size() >= 4 && area[4 * desktop + 2] > 0 && area[4 * desktop + 3] > 0) {
    const long* a = &area[4 * desktop];
    out.work_area = PanelRect{static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1]),
                              static_cast<std::int32_t>(a[0] + a[2]), static_cast<std::int32_t>(a[1] + a[3])};
  }
  return out;
}

std::unique_ptr<PanelWindow> create_panel_window(const PanelRect& rect, const std::string& title,
                                                 PanelView& view) {
  if (rect.width() <= 0 || rect.height() <= 0 || rect.width() > 32767 || rect.height() > 32767) return nullptr;
  DisplayPtr d = open_display();
  if (!d) return nullptr;
  auto window = std::make_unique<X11PanelWindow>(std::move(d), rect, title, view);
  if (!window->ok()) return nullptr;
  return window;
}

void post_panel_close(std::uintptr_t handle) {
  // A connection of its own, so any thread may post; XCB reports a vanished window as an error reply
  // instead of ending the process.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  auto atom = [c](const char* name) -> xcb_atom_t {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  };
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = static_cast<xcb_window_t>(handle);
  ev.type = atom("WM_PROTOCOLS");
  ev.data.data32[0] = atom("WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  auto cookie = xcb_send_event_checked(c, 0, ev.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  std::free(xcb_request_check(c, cookie));
  xcb_disconnect(c);
}

}  // namespace zelk::platform
