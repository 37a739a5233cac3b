#include "input/records.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "zelk/text.hpp"

namespace zelk::input {
namespace {

using platform::InputRecord;
using platform::KeyRecord;
using platform::MouseRecord;

std::int32_t saturate_round(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // half away from zero
  if (r <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

double unit_clamp(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

// How each usage of the keyboard page goes in. Scan codes are the set-1 make codes of the standard
// USB-to-PC/AT translation; `extended` is the E0 prefix. Print Screen, Pause and Num Lock have no
// plain make code and go in as virtual keys.
struct KeyEntry {
  enum Kind : std::uint8_t { None, Scan, Virtual } kind = None;
  std::uint16_t code = 0;  // scan code or virtual key
  bool extended = false;
};

constexpr std::array<KeyEntry, 232> make_key_table() {
  std::array<KeyEntry, 232> t{};
  auto scans = [&t](std::uint32_t first, std::initializer_list<std::uint16_t> codes, bool ext) {
    for (auto c : codes) t[first++] = {KeyEntry::Scan, c, ext};
  };
  scans(4, {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
            0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C}, false);
  scans(30, {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}, false);
  scans(40, {0x1C, 0x01, 0x0E, 0x0F, 0x39}, false);
  scans(45, {0x0C, 0x0D, 0x1A, 0x1B, 0x2B, 0x2B, 0x27, 0x28, 0x29, 0x33, 0x34, 0x35}, false);
  scans(57, {0x3A}, false);
  scans(58, {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58}, false);
  t[70] = {KeyEntry::Virtual, platform::kVkSnapshot, false};
  scans(71, {0x46}, false);
  t[72] = {KeyEntry::Virtual, platform::kVkPause, false};
  scans(73, {0x52, 0x47, 0x49, 0x53, 0x4F, 0x51, 0x4D, 0x4B, 0x50, 0x48}, true);
  t[83] = {KeyEntry::Virtual, platform::kVkNumLock, false};
  scans(84, {0x35}, true);
  scans(85, {0x37, 0x4A, 0x4E}, false);
  scans(88, {0x1C}, true);
  scans(89, {0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49, 0x52, 0x53}, false);
  scans(100, {0x56}, false);
  scans(101, {0x5D}, true);
  scans(104, {0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x76}, false);
  scans(224, {0x1D, 0x2A, 0x38}, false);
  scans(227, {0x5B}, true);
  scans(228, {0x1D}, true);
  scans(229, {0x36}, false);
  scans(230, {0x38, 0x5C}, true);
  return t;
}

constexpr auto kKeyTable = make_key_table();

Call mouse_call(std::initializer_list<InputRecord> records) { return Call{records, {}}; }

std::vector<Call> build_button(const MouseButton& e, const capture::MonitorInfo& monitor,
                               platform::InputEnvironment& env) {
  struct Flags {
    std::uint32_t down, up, data;
  };
  static constexpr Flags kButtons[] = {
      {platform::kMouseLeftDown, platform::kMouseLeftUp, 0},
      {platform::kMouseRightDown, platform::kMouseRightUp, 0},
      {platform::kMouseMiddleDown, platform::kMouseMiddleUp, 0},
      {platform::kMouseXDown, platform::kMouseXUp, platform::kXButton1},
      {platform::kMouseXDown, platform::kMouseXUp, platform::kXButton2},
  };
  if (e.b >= std::size(kButtons)) return {};
  Call call;
  if (e.x && e.y) call.records.push_back(pointer_record(*e.x, *e.y, monitor, env.virtual_screen()));
  const Flags& f = kButtons[e.b];
  call.records.push_back(MouseRecord{0, 0, f.data, e.down ? f.down : f.up});
  return {std::move(call)};
}

std::vector<Call> build_wheel(const Wheel& e) {
  Call call;
  // The record's delta is positive away from the user; the viewer's positive dy scrolls down.
  if (e.dy != 0)
    call.records.push_back(
        MouseRecord{0, 0, static_cast<std::uint32_t>(-static_cast<std::int64_t>(e.dy)), platform::kMouseWheel});
  if (e.dx != 0)
    call.records.push_back(MouseRecord{0, 0, static_cast<std::uint32_t>(e.dx), platform::kMouseHWheel});
  if (call.records.empty()) return {};
  return {std::move(call)};
}

void append_unicode(std::vector<Call>& calls, char32_t c) {
  std::uint16_t units[2];
  std::size_t n = 0;
  if (c > 0xFFFF) {
    char32_t v = c - 0x10000;
    units[n++] = static_cast<std::uint16_t>(0xD800 + (v >> 10));
    units[n++] = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
  } else {
    units[n++] = static_cast<std::uint16_t>(c);
  }
  for (std::size_t i = 0; i < n; ++i)
    calls.push_back(Call{{KeyRecord{0, units[i], platform::kKeyUnicode},
                          KeyRecord{0, units[i], platform::kKeyUnicode | platform::kKeyUp}},
                         {}});
  calls.back().pause_after = kUnicodePause;
}

std::vector<Call> build_text(const Text& e, platform::InputEnvironment& env) {
  if (e.s.empty()) return {};
  const bool caps = env.caps_lock_on();
  const platform::KeyboardLayout& layout = env.keyboard_layout();
  std::vector<Call> calls;
  for (std::size_t i = 0; i < e.s.size();) {
    char32_t c = text::next_char(e.s, i);
    if (c == U'\r' || c == U'\n') {
      calls.push_back(Call{{KeyRecord{platform::kVkReturn, 0x1C, 0},
                            KeyRecord{platform::kVkReturn, 0x1C, platform::kKeyUp}},
                           {}});
      continue;
    }
    // With Caps Lock on, a key of the layout would type the other case.
    std::optional<platform::KeyScan> k;
    if (!caps && c <= 0xFFFF) k = layout.key_for(c);
    if (!k || k->dead || k->shift_state > 1) {
      append_unicode(calls, c);
      continue;
    }
    Call call;
    const KeyRecord shift{platform::kVkLShift, 0x2A, 0};
    if (k->shift_state == 1) call.records.push_back(shift);
    call.records.push_back(KeyRecord{k->vk, k->scan, 0});
    call.records.push_back(KeyRecord{k->vk, k->scan, platform::kKeyUp});
    if (k->shift_state == 1) call.records.push_back(KeyRecord{shift.vk, shift.scan, platform::kKeyUp});
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace

platform::MouseRecord pointer_record(double x, double y, const capture::MonitorInfo& monitor,
                                     const platform::VirtualScreen& screen) {
  const double vw = std::max(screen.width, 2);
  const double vh = std::max(screen.height, 2);
  const double px = monitor.left + unit_clamp(x) * (static_cast<double>(monitor.width) - 1);
  const double py = monitor.top + unit_clamp(y) * (static_cast<double>(monitor.height) - 1);
  return MouseRecord{saturate_round((px - screen.x) * 65535.0 / (vw - 1)),
                     saturate_round((py - screen.y) * 65535.0 / (vh - 1)), 0,
                     platform::kMouseMove | platform::kMouseVirtualDesk | platform::kMouseAbsolute};
}

std::optional<platform::KeyRecord> key_record(std::uint32_t hid, bool down) {
  if (hid >= kKeyTable.size()) return std::nullopt;
  const KeyEntry& k = kKeyTable[hid];
  const std::uint32_t up = down ? 0 : platform::kKeyUp;
  switch (k.kind) {
    case KeyEntry::Virtual:
      return KeyRecord{k.code, 0, up};
    case KeyEntry::Scan:
      return KeyRecord{0, k.code, platform::kKeyScanCode | (k.extended ? platform::kKeyExtended : 0) | up};
    case KeyEntry::None:
      break;
  }
  return std::nullopt;
}

std::vector<Call> build_calls(const InputEvent& event, const capture::MonitorInfo& monitor,
                              platform::InputEnvironment& env) {
  struct Visitor {
    const capture::MonitorInfo& monitor;
    platform::InputEnvironment& env;
    std::vector<Call> operator()(const MouseMove& e) {
      return {mouse_call({pointer_record(e.x, e.y, monitor, env.virtual_screen())})};
    }
    std::vector<Call> operator()(const MouseButton& e) { return build_button(e, monitor, env); }
    std::vector<Call> operator()(const Wheel& e) { return build_wheel(e); }
    std::vector<Call> operator()(const Key& e) {
      auto r = key_record(e.hid, e.down);
      if (!r) return {};
      return {Call{{*r}, {}}};
    }
    std::vector<Call> operator()(const Text& e) { return build_text(e, env); }
    std::vector<Call> operator()(const ReleaseAll&) { return {}; }
  };
  return std::visit(Visitor{monitor, env}, event);
}

}  // namespace zelk::input
