// Screen capture on X11: RandR monitors, MIT-SHM picture copies, XDamage to learn when the output
// changed, XFixes for the pointer image. Each grabber has its own display connection, used only by
// the thread that opened it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
// Xlib names its result type "Status"; ours is zelk::Status.
#undef Status

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/capture.hpp"
#include "zelk/cat.hpp"

#include "platform/linux/x11/x11_errors.hpp"

namespace zelk::platform {
namespace {

using platform::CaptureState;
using platform::FrameChange;

std::mutex g_fake_mutex;
std::optional<Result<std::vector<OutputDesc>>> g_fake_outputs;

// Xlib ends the process when a connection breaks (the X server stopped, the session ended) unless the
// display has an exit handler of its own; ours marks the connection lost, and every later call on it
// fails harmlessly.
void on_connection_lost(Display*, void* lost) {
  if (lost) static_cast<std::atomic<bool>*>(lost)->store(true);
}

Display* open_display(std::atomic<bool>* lost = nullptr) {
  static std::once_flag once;
  std::call_once(once, [] { x11::install_x11_error_handlers(); });
  Display* d = XOpenDisplay(nullptr);
  if (d) XSetIOErrorExitHandler(d, on_connection_lost, lost);
  return d;
}

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

std::vector<OutputDesc> read_monitors(Display* dpy) {
  std::vector<OutputDesc> list;
  const Window root = DefaultRootWindow(dpy);
  int ev = 0, err = 0;
  if (XRRQueryExtension(dpy, &ev, &err)) {
    int n = 0;
    if (XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, True, &n)) {
      for (int i = 0; i < n; ++i) {
        OutputDesc d;
        if (char* name = mons[i].name ? XGetAtomName(dpy, mons[i].name) : nullptr) {
          d.name = name;
          XFree(name);
        }
        d.left = mons[i].x;
        d.top = mons[i].y;
        d.width = mons[i].width;
        d.height = mons[i].height;
        list.push_back(std::move(d));
      }
      XRRFreeMonitors(mons);
    }
  }
  if (list.empty()) {
    // Servers without RandR monitors: the whole screen is the one output.
    const int s = DefaultScreen(dpy);
    list.push_back({"screen", 0, 0, DisplayWidth(dpy, s), DisplayHeight(dpy, s)});
  }
  return list;
}

class X11Grabber final : public ScreenGrabber {
 public:
  X11Grabber(DisplayPtr dpy, const platform::MonitorInfo& m, bool fixed)
      : dpy_(std::move(dpy)), root_(DefaultRootWindow(dpy_.get())), name_(m.name), fixed_(fixed),
        left_(m.left), top_(m.top), width_(static_cast<std::uint32_t>(std::max(m.width, 0))),
        height_(static_cast<std::uint32_t>(std::max(m.height, 0))) {}

  ~X11Grabber() override {
    std::lock_guard lock(x11::client_lock());
    free_image();
    if (damage_) XDamageDestroy(dpy_.get(), damage_);
    if (region_) XFixesDestroyRegion(dpy_.get(), region_);
    dpy_.reset();
  }

  Status init() {
    Display* d = dpy_.get();
    XSetIOErrorExitHandler(d, on_connection_lost, &lost_);
    int major = 0, minor = 0;
    Bool pixmaps = False;
    use_shm_ = XShmQueryVersion(d, &major, &minor, &pixmaps);
    if (XDamageQueryExtension(d, &damage_event_, &damage_error_)) {
      damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
      region_ = XFixesCreateRegion(d, nullptr, 0);
    }
    if (XFixesQueryExtension(d, &fixes_event_, &fixes_error_))
      XFixesSelectCursorInput(d, root_, XFixesDisplayCursorNotifyMask);
    if (XRRQueryExtension(d, &randr_event_, &randr_error_)) XRRSelectInput(d, root_, RRScreenChangeNotifyMask);
    if (auto st = make_image(); !st) return st;
    XSync(d, False);
    return ok();
  }

  Result<FrameChange> next_frame(std::uint32_t wait_ms, CaptureState& st) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    Display* d = dpy_.get();
    FrameChange result = FrameChange::Nothing;
    for (;;) {
      std::unique_lock lock(x11::client_lock());
      bool geometry = false;
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (damage_ && ev.type == damage_event_ + XDamageNotify) {
          damaged_ |= take_damage();
        } else if (ev.type == fixes_event_ + XFixesCursorNotify) {
          cursor_dirty_ = true;
        } else if (ev.type == randr_event_ + RRScreenChangeNotify) {
          XRRUpdateConfiguration(&ev);
          geometry = true;
        }
      }
      if (lost_) return Error("yakalama kesildi: X bağlantısı koptu");
      if (!damage_) damaged_ = true;  // without XDamage every round copies the picture
      if (geometry && !fixed_) {
        if (auto st2 = follow_geometry(st); !st2) return std::move(st2).error();
      }
      if (update_pointer(st)) result = FrameChange::Pointer;
      if (damaged_ || !st.has_frame) {
        if (auto s = grab(st); !s) return lost_ ? Error("yakalama kesildi: X bağlantısı koptu") : std::move(s).error();
        damaged_ = false;
        result = FrameChange::Picture;
      }
      const auto now = Clock::now();
      if (result != FrameChange::Nothing || now >= deadline) return result;
      // Short slices: XFixes reports shape changes but not motion, so the position is polled.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      lock.unlock();
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 8)));
    }
  }

 private:
  bool take_damage() {
    XDamageSubtract(dpy_.get(), damage_, None, region_);
    int n = 0;
    XRectangle bounds;
    XRectangle* rects = XFixesFetchRegionAndBounds(dpy_.get(), region_, &n, &bounds);
    bool hit = false;
    for (int i = 0; i < n && !hit; ++i) {
      const auto& r = rects[i];
      hit = r.x < left_ + static_cast<std::int64_t>(width_) && r.x + r.width > left_ &&
            r.y < top_ + static_cast<std::int64_t>(height_) && r.y + r.height > top_;
    }
    if (rects) XFree(rects);
    return hit;
  }

  Status follow_geometry(CaptureState& st) {
    for (const auto& o : read_monitors(dpy_.get())) {
      if (o.name != name_) continue;
      left_ = o.left;
      top_ = o.top;
      const auto w = static_cast<std::uint32_t>(std::max(o.width, 0)), h = static_cast<std::uint32_t>(std::max(o.height, 0));
      if (w != width_ || h != height_) {
        width_ = w;
        height_ = h;
        free_image();
        if (auto s = make_image(); !s) return s;
        st.staging_width = w;
        st.staging_height = h;
        st.frame.assign(std::size_t{w} * h * 4, 0);
        damaged_ = true;
      }
      break;
    }
    return ok();
  }

  bool update_pointer(CaptureState& st) {
    Display* d = dpy_.get();
    bool changed = false;
    if (cursor_dirty_ && fixes_event_ >= 0) {
      cursor_dirty_ = false;
      if (XFixesCursorImage* img = XFixesGetCursorImage(d)) {
        // XFixes delivers premultiplied ARGB in unsigned longs; the drawing expects straight alpha.
        std::vector<std::uint8_t> shape(std::size_t{img->width} * img->height * 4);
        for (std::size_t i = 0; i < std::size_t{img->width} * img->height; ++i) {
          const auto px = static_cast<std::uint32_t>(img->pixels[i]);
          const unsigned a = px >> 24;
          auto straight = [a](unsigned c) -> std::uint8_t {
            return a ? static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a)) : 0;
          };
          shape[4 * i] = straight(px & 0xff);
          shape[4 * i + 1] = straight((px >> 8) & 0xff);
          shape[4 * i + 2] = straight((px >> 16) & 0xff);
          shape[4 * i + 3] = static_cast<std::uint8_t>(a);
        }
        st.pointer_shape = std::move(shape);
        st.pointer_shape_info = {platform::kPointerColor, img->width, img->height,
                                 static_cast<std::uint32_t>(img->width) * 4, img->xhot, img->yhot};
        XFree(img);
        changed = true;
      }
    }
    Window r, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, root_, &r, &child, &rx, &ry, &wx, &wy, &mask)) return changed;
    const bool visible = rx >= left_ && rx < left_ + static_cast<std::int64_t>(width_) && ry >= top_ &&
                         ry < top_ + static_cast<std::int64_t>(height_);
    const platform::Point pos{rx - st.pointer_shape_info.hot_x - left_, ry - st.pointer_shape_info.hot_y - top_};
    if (pos != st.pointer_position || visible != st.pointer_visible) {
      st.pointer_position = pos;
      st.pointer_visible = visible;
      changed = true;
    }
    return changed;
  }

  Status make_image() {
    Display* d = dpy_.get();
    const int s = DefaultScreen(d);
    if (use_shm_) {
      image_ = XShmCreateImage(d, DefaultVisual(d, s), DefaultDepth(d, s), ZPixmap, nullptr, &shm_, width_, height_);
      if (image_) {
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
        shm_.shmaddr = shm_.shmid >= 0 ? static_cast<char*>(shmat(shm_.shmid, nullptr, 0)) : reinterpret_cast<char*>(-1);
        if (shm_.shmaddr != reinterpret_cast<char*>(-1)) {
          image_->data = shm_.shmaddr;
          shm_.readOnly = False;
          const bool attached = XShmAttach(d, &shm_);
          XSync(d, False);
          shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
          if (attached) {
            shm_attached_ = true;
            if (image_->bits_per_pixel != 32) return Error(cat("desteklenmeyen piksel biçimi: ", image_->bits_per_pixel, " bit"));
            return ok();
          }
        }
        free_image();
      }
      use_shm_ = false;  // e.g. a remote display: fall back to plain requests
    }
    return ok();
  }

  void free_image() {
    if (!image_) return;
    if (shm_attached_) XShmDetach(dpy_.get(), &shm_);
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    shm_ = {};
    shm_attached_ = false;
  }

  Status grab(CaptureState& st) {
    Display* d = dpy_.get();
    XImage* img = nullptr;
    XImage* owned = nullptr;
    if (image_) {
      if (!XShmGetImage(d, root_, image_, left_, top_, AllPlanes)) return Error("yakalama kesildi: XShmGetImage başarısız");
      img = image_;
    } else {
      owned = XGetImage(d, root_, left_, top_, width_, height_, AllPlanes, ZPixmap);
      if (!owned) return Error("yakalama kesildi: XGetImage başarısız");
      img = owned;
    }
    Status result = ok();
    if (img->bits_per_pixel != 32 || img->width != static_cast<int>(width_) || img->height != static_cast<int>(height_)) {
      result = Error(cat("yakalama kesildi: beklenmeyen görüntü biçimi (", img->bits_per_pixel, " bit)"));
    } else {
      const std::size_t row = std::size_t{width_} * 4;
      st.frame.resize(row * height_);
      for (std::uint32_t y = 0; y < height_; ++y)
        std::memcpy(st.frame.data() + y * row, img->data + static_cast<std::size_t>(y) * img->bytes_per_line, row);
      st.has_frame = true;
    }
    if (owned) XDestroyImage(owned);
    return result;
  }

  DisplayPtr dpy_;
  Window root_;
  std::string name_;
  bool fixed_;
  std::int32_t left_, top_;
  std::uint32_t width_, height_;
  bool use_shm_ = false;
  bool shm_attached_ = false;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  int damage_event_ = -1, damage_error_ = 0, fixes_event_ = -1, fixes_error_ = 0, randr_event_ = -1, randr_error_ = 0;
  bool damaged_ = true;
  bool cursor_dirty_ = true;
  std::atomic<bool> lost_{false};
};

}  // namespace

Result<std::vector<OutputDesc>> enumerate_outputs() {
  {
    std::lock_guard lock(g_fake_mutex);
    if (g_fake_outputs) return *g_fake_outputs;
  }
  std::lock_guard lock(x11::client_lock());
  DisplayPtr dpy(open_display());
  if (!dpy) return Error("X ekranına bağlanılamadı");
  return read_monitors(dpy.get());
}

Result<std::unique_ptr<ScreenGrabber>> open_grabber(const platform::MonitorInfo& monitor) {
  bool fake = false;
  {
    std::lock_guard lock(g_fake_mutex);
    fake = g_fake_outputs.has_value();
  }
  std::lock_guard lock(x11::client_lock());
  DisplayPtr dpy(open_display());
  if (!dpy) return Error("X ekranına bağlanılamadı");
  auto g = std::make_unique<X11Grabber>(std::move(dpy), monitor, fake);
  if (auto st = g->init(); !st) return std::move(st).error();
  return std::unique_ptr<ScreenGrabber>(std::move(g));
}

void set_fake_outputs_for_tests(std::optional<Result<std::vector<OutputDesc>>> outputs) {
  std::lock_guard lock(g_fake_mutex);
  g_fake_outputs = std::move(outputs);
}

}  // namespace zelk::platform
