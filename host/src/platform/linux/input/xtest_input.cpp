// The input backend for X11: XTest puts the records into the server's input stream, XKB tells what
// the current layout types and holds the temporary keys of characters that no key types.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/input.hpp"
#include "platform/linux/input/keycodes.hpp"

#include "platform/linux/x11/x11_errors.hpp"

namespace zelk::platform {
namespace {

class XTestBackend;

// Xlib's error handler is process-wide and runs on the thread that reads the error. Errors of the
// input thread's own connection are counted there; the default handler would end the process.
thread_local XTestBackend* t_backend = nullptr;
int on_x_error(Display* dpy, XErrorEvent* error);

// Wheel units per click of the X wheel buttons.
constexpr std::int32_t kClickUnits = kWheelDelta;
// X knows wheel motion only as button clicks: a huge delta from the viewer would otherwise keep the
// thread clicking for minutes.
constexpr std::int32_t kMaxClicksPerRecord = 100;

constexpr bool is_high_surrogate(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low_surrogate(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

struct XkbFree {
  void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, 0, True); }
};
using XkbDesc = std::unique_ptr<XkbDescRec, XkbFree>;

XkbDesc get_keymap(Display* dpy) {
  return XkbDesc(XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
}

// The level that `mods` selects on the key's type in group `group`.
int level_for(XkbDescPtr xkb, int keycode, int group, unsigned mods) {
  XkbKeyTypePtr type = XkbKeyKeyType(xkb, keycode, group);
  unsigned masked = mods & type->mods.mask;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& e = type->map[i];
    if (e.active && e.mods.mask == masked) return e.level;
  }
  return 0;
}

// The group a key uses while the keyboard is in `group`, by the key's out-of-range rule.
int effective_group(XkbDescPtr xkb, int keycode, int group) {
  int n = XkbKeyNumGroups(xkb, keycode);
  if (n == 0) return -1;
  if (group < n) return group;
  unsigned info = XkbKeyGroupInfo(xkb, keycode);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange: return n - 1;
    case XkbRedirectIntoRange: {
      int g = XkbOutOfRangeGroupNumber(info);
      return g < n ? g : 0;
    }
    default: return group % n;
  }
}

// The characters that one key of the current group types alone or with Shift alone.
class XkbLayout final : public KeyboardLayout {
 public:
  XkbLayout() = default;
  explicit XkbLayout(Display* dpy) {
    XkbStateRec state{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return;
    XkbDesc xkb = get_keymap(dpy);
    if (!xkb) return;
    // Keycode 8 is evdev's reserved key; no layout puts a character there on purpose.
    for (int kc = std::max<int>(xkb->min_key_code, 9); kc <= xkb->max_key_code; ++kc) {
      int g = effective_group(xkb.get(), kc, state.group);
      if (g < 0) continue;
      const int plain = level_for(xkb.get(), kc, g, 0);
      const int shifted = level_for(xkb.get(), kc, g, ShiftMask);
      for (auto [level, shift] : {std::pair{plain, 0}, std::pair{shifted, 1}}) {
        KeySym ks = XkbKeySymEntry(xkb.get(), kc, level, g);
        if (ks == NoSymbol) continue;
        char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(ks));
        if (c == 0) continue;
        // Keypad keys come last: in a terminal's application keypad mode they send escape sequences
        // instead of their characters. Then the fewest modifiers, then the lowest keycode.
        const int rank = (IsKeypadKey(ks) ? 2 : 0) + shift;
        auto it = keys_.find(c);
        if (it != keys_.end() && it->second.rank <= rank) continue;
        keys_[c] = Entry{KeyScan{static_cast<std::uint8_t>(kc), static_cast<std::uint8_t>(shift),
                                 static_cast<std::uint16_t>(kc - x11::kEvdevOffset), false},
                         rank};
      }
    }
  }
  std::optional<KeyScan> key_for(char32_t c) const override {
    auto it = keys_.find(c);
    if (it == keys_.end()) return std::nullopt;
    return it->second.key;
  }

 private:
  struct Entry {
    KeyScan key;
    int rank;
  };
  std::unordered_map<char32_t, Entry> keys_;
};

class XTestBackend final : public InputBackend {
 public:
  ~XTestBackend() override {
    end_event();
    restore_spares(std::chrono::steady_clock::time_point::max());
    close();
    if (t_backend == this) t_backend = nullptr;
  }

  void attach_input_desktop() override {
    t_backend = this;
    if (dpy_ && !broken_) return;
    close();
    static std::once_flag handler_once;
    std::call_once(handler_once, [] { x11::install_x11_error_handlers(); });
    x11::set_thread_error_hook([](Display* d, XErrorEvent* e) { on_x_error(d, e); });
    std::lock_guard xlock(x11::client_lock());
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
      XCloseDisplay(dpy);
      return;
    }
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    has_xkb_ = XkbQueryExtension(dpy, nullptr, nullptr, nullptr, &xkb_major, &xkb_minor);
    // A lost connection must not end the host: mark it and connect anew at the next attach.
    XSetIOErrorExitHandler(dpy, [](Display*, void* self) { static_cast<XTestBackend*>(self)->broken_ = true; },
                           this);
    // Injected input must get through while another client grabs the server.
    XTestGrabControl(dpy, True);
    dpy_ = dpy;
    broken_ = false;
  }

  VirtualScreen virtual_screen() override {
    if (!screen_) {
      screen_ = VirtualScreen{};
      Window root;
      int x, y;
      unsigned w, h, border, depth;
      if (usable() && XGetGeometry(dpy_, DefaultRootWindow(dpy_), &root, &x, &y, &w, &h, &border, &depth))
        screen_ = VirtualScreen{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
    }
    return *screen_;
  }

  const KeyboardLayout& keyboard_layout() override {
    if (!layout_) layout_ = usable() && has_xkb_ ? XkbLayout(dpy_) : XkbLayout();
    return *layout_;
  }

  bool caps_lock_on() override {
    XkbStateRec state{};
    if (!usable() || !has_xkb_ || XkbGetState(dpy_, XkbUseCoreKbd, &state) != Success) return false;
    return (state.locked_mods & LockMask) != 0;
  }

  bool send(std::span<const InputRecord> records) override {
    if (!usable()) return false;
    restore_spares(std::chrono::steady_clock::now());
    errors_ = 0;
    bool ok = true;
    for (const InputRecord& r : records)
      ok = std::visit([this](const auto& rec) { return apply(rec); }, r) && ok;
    XSync(dpy_, False);
    return ok && errors_ == 0 && !broken_;
  }

  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  void end_event() override {
    // The temporary keys stay mapped a while: Xlib applies a keymap change when it reads the change from
    // the connection, so a client that reads the key press and the restoring change together would look
    // the key up in the restored map and see no character. They are restored by a later event.
    const auto now = std::chrono::steady_clock::now();
    for (const TempKey& t : temp_keys_) stale_keys_.push_back({t.keycode, now});
    temp_keys_.clear();
    spares_.clear();
    next_spare_ = 0;
    temp_xkb_.reset();
    layout_.reset();
    screen_.reset();
    pending_high_.reset();
  }

  void count_error() { ++errors_; }
  Display* display() const { return dpy_; }

 private:
  struct TempKey {
    KeyCode keycode;
    char32_t c;
  };

  bool usable() const { return dpy_ && !broken_; }

  void close() {
    if (dpy_) {
      std::lock_guard xlock(x11::client_lock());
      XCloseDisplay(dpy_);
    }
    dpy_ = nullptr;
    broken_ = false;
  }

  bool button(unsigned x_button, bool press) {
    return XTestFakeButtonEvent(dpy_, x_button, press ? True : False, CurrentTime) != 0;
  }

  bool click(unsigned x_button) { return button(x_button, true) && button(x_button, false); }

  // Whole clicks of the units gathered so far on one axis; the rest waits for the next record.
  bool wheel(std::int32_t& carried, std::int32_t delta, unsigned positive_button, unsigned negative_button) {
    std::int64_t total = static_cast<std::int64_t>(carried) + delta;
    std::int64_t clicks = total / kClickUnits;
    carried = static_cast<std::int32_t>(total % kClickUnits);
    clicks = std::clamp<std::int64_t>(clicks, -kMaxClicksPerRecord, kMaxClicksPerRecord);
    bool ok = true;
    for (std::int64_t i = 0; i < std::abs(clicks); ++i)
      ok = click(clicks > 0 ? positive_button : negative_button) && ok;
    return ok;
  }

  bool apply(const MouseRecord& r) {
    bool ok = true;
    bool known = false;
    if (r.flags & kMouseAbsolute) {
      known = true;
      VirtualScreen s = virtual_screen();
      const double w = std::max(s.width, 2), h = std::max(s.height, 2);
      const auto x = static_cast<int>(std::lround(s.x + r.dx * (w - 1) / 65535.0));
      const auto y = static_cast<int>(std::lround(s.y + r.dy * (h - 1) / 65535.0));
      ok = XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime) != 0 && ok;
    }
    struct ButtonFlag {
      std::uint32_t flag;
      unsigned x_button;
      bool press;
    };
    static constexpr ButtonFlag kButtons[] = {
        {kMouseLeftDown, 1, true},    {kMouseLeftUp, 1, false},   {kMouseRightDown, 3, true},
        {kMouseRightUp, 3, false},    {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false},
    };
    for (const ButtonFlag& b : kButtons) {
      if (!(r.flags & b.flag)) continue;
      known = true;
      ok = button(b.x_button, b.press) && ok;
    }
    if (r.flags & (kMouseXDown | kMouseXUp)) {
      known = true;
      unsigned x_button = r.mouse_data == kXButton1 ? 8 : r.mouse_data == kXButton2 ? 9 : 0;
      ok = x_button != 0 && button(x_button, (r.flags & kMouseXDown) != 0) && ok;
    }
    // Positive units turn the wheel away from the user (up) or to the right.
    if (r.flags & kMouseWheel) {
      known = true;
      ok = wheel(wheel_vertical_, static_cast<std::int32_t>(r.mouse_data), 4, 5) && ok;
    }
    if (r.flags & kMouseHWheel) {
      known = true;
      ok = wheel(wheel_horizontal_, static_cast<std::int32_t>(r.mouse_data), 7, 6) && ok;
    }
    return known && ok;
  }

  bool apply(const KeyRecord& r) {
    const bool press = (r.flags & kKeyUp) == 0;
    if (r.flags & kKeyUnicode) return unicode(r.scan, press);
    std::optional<std::uint16_t> evdev;
    if (r.flags & kKeyScanCode)
      evdev = x11::evdev_from_scan(r.scan, (r.flags & kKeyExtended) != 0);
    else if (r.scan != 0)
      evdev = r.scan;  // the layout's answer, in evdev terms
    else
      evdev = x11::evdev_from_vk(r.vk);
    if (!evdev) return false;
    return XTestFakeKeyEvent(dpy_, *evdev + x11::kEvdevOffset, press ? True : False, CurrentTime) != 0;
  }

  // A character arrives as UTF-16 units, a surrogate pair in two records: the high unit waits for
  // its partner, which types the whole character.
  bool unicode(std::uint16_t unit, bool press) {
    if (is_high_surrogate(unit)) {
      if (press) pending_high_ = unit;
      return true;
    }
    if (!press) {
      if (unicode_skipped_) return true;
      if (!unicode_key_) return false;
      return XTestFakeKeyEvent(dpy_, *unicode_key_, False, CurrentTime) != 0;
    }
    char32_t c = unit;
    if (is_low_surrogate(unit)) {
      if (!pending_high_) return false;
      c = 0x10000 + ((static_cast<char32_t>(*pending_high_) - 0xD800) << 10) + (unit - 0xDC00);
    }
    pending_high_.reset();
    unicode_key_.reset();
    // Noncharacters have no keysym; like any system's Unicode input they type nothing, and that is no
    // failure that would type the whole text again.
    const xkb_keysym_t keysym = xkb_utf32_to_keysym(c);
    unicode_skipped_ = keysym == XKB_KEY_NoSymbol;
    if (unicode_skipped_) return true;
    unicode_key_ = temp_key_for(c, keysym);
    if (!unicode_key_) return false;
    return XTestFakeKeyEvent(dpy_, *unicode_key_, True, CurrentTime) != 0;
  }

  // Gives the spare keys of earlier texts that have been mapped for kStaleKeyLife (before `now`) back
  // their empty mapping; each key goes by its own age, so steady typing never runs out of spare keys.
  void restore_spares(std::chrono::steady_clock::time_point now) {
    const bool all = now == std::chrono::steady_clock::time_point::max();
    std::vector<KeyCode> due;
    std::erase_if(stale_keys_, [&](const StaleKey& k) {
      if (!all && now - k.since < kStaleKeyLife) return false;
      due.push_back(k.keycode);
      return true;
    });
    if (due.empty() || !usable()) return;
    KeySym none = NoSymbol;
    for (KeyCode kc : due) XChangeKeyboardMapping(dpy_, kc, 1, &none, 1);
    XSync(dpy_, False);
  }

  // A keycode without symbols, given the character's keysym on both levels until the event ends.
  // The alphabetic type takes Shift and Caps Lock as its own, so neither changes the character.
  std::optional<KeyCode> temp_key_for(char32_t c, xkb_keysym_t keysym) {
    for (const TempKey& t : temp_keys_)
      if (t.c == c) return t.keycode;
    if (!has_xkb_) return std::nullopt;
    if (!temp_xkb_) {
      temp_xkb_ = get_keymap(dpy_);
      if (!temp_xkb_) return std::nullopt;
      for (int kc = std::max<int>(temp_xkb_->min_key_code, 9); kc <= temp_xkb_->max_key_code; ++kc)
        if (XkbKeyNumGroups(temp_xkb_.get(), kc) == 0) spares_.push_back(static_cast<KeyCode>(kc));
    }
    if (spares_.empty()) return std::nullopt;
    // Characters of one text take turns over the spare keys; a key is reused only after the others.
    KeyCode kc = spares_[next_spare_++ % spares_.size()];
    std::erase_if(temp_keys_, [kc](const TempKey& t) { return t.keycode == kc; });
    XkbMapChangesRec changes{};
    int type = XkbAlphabeticIndex;
    if (XkbChangeTypesOfKey(temp_xkb_.get(), kc, 1, XkbGroup1Mask, &type, &changes) != Success)
      return std::nullopt;
    KeySym* syms = XkbKeySymsPtr(temp_xkb_.get(), kc);
    for (int i = 0; i < XkbKeyGroupWidth(temp_xkb_.get(), kc, 0); ++i) syms[i] = keysym;
    changes.changed |= XkbKeySymsMask;
    changes.first_key_sym = kc;
    changes.num_key_syms = 1;
    if (!XkbChangeMap(dpy_, temp_xkb_.get(), &changes)) return std::nullopt;
    temp_keys_.push_back({kc, c});
    return kc;
  }

  Display* dpy_ = nullptr;
  bool broken_ = false;
  bool has_xkb_ = false;
  int errors_ = 0;
  std::int32_t wheel_vertical_ = 0;
  std::int32_t wheel_horizontal_ = 0;
  // Per event.
  std::optional<VirtualScreen> screen_;
  std::optional<XkbLayout> layout_;
  std::optional<std::uint16_t> pending_high_;
  std::optional<KeyCode> unicode_key_;
  bool unicode_skipped_ = false;
  XkbDesc temp_xkb_;
  std::vector<KeyCode> spares_;
  std::size_t next_spare_ = 0;
  std::vector<TempKey> temp_keys_;
  // Spare keys of ended events still mapped to their characters, and since when (see end_event).
  static constexpr auto kStaleKeyLife = std::chrono::milliseconds(500);
  struct StaleKey {
    KeyCode keycode;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<StaleKey> stale_keys_;
};

int on_x_error(Display* dpy, XErrorEvent*) {
  if (t_backend && t_backend->display() == dpy) t_backend->count_error();
  return 0;
}

}  // namespace

std::unique_ptr<InputBackend> make_input_backend() { return std::make_unique<XTestBackend>(); }

}  // namespace zelk::platform
