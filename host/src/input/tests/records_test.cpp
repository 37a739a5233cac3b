#include "input/records.hpp"

#include <gtest/gtest.h>

#include "input/tests/fakes.hpp"

namespace zelk::input {
namespace {

using namespace platform;
using testing::FakeEnvironment;

constexpr std::uint32_t kAbsMove = kMouseMove | kMouseVirtualDesk | kMouseAbsolute;
constexpr auto kPause = std::chrono::milliseconds(25);

using testing::monitor;

KeyRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags = 0) { return {vk, scan, flags}; }
KeyRecord uni(std::uint16_t unit, bool up) { return {0, unit, kKeyUnicode | (up ? kKeyUp : 0u)}; }

TEST(InputRecords, PointerPositionOverTheVirtualScreen) {
  const auto single = monitor(0, 0, 1920, 1080);
  const VirtualScreen one{0, 0, 1920, 1080};
  const auto primary = monitor(0, 0, 1920, 1080), second = monitor(-1920, 0, 1920, 1080);
  const VirtualScreen two{-1920, 0, 3840, 1080};
  struct Case {
    double x, y;
    capture::MonitorInfo m;
    VirtualScreen s;
    std::int32_t ax, ay;
  };
  const Case cases[] = {
      {0.5, 0.5, single, one, 32768, 32768},  // 959.5 * 65535 / 1919 = 32767.5, half away from zero
      {1, 0, single, one, 65535, 0},          // the last column, not the next pixel
      {-0.3, 1.7, single, one, 0, 65535},     // clamped to the monitor
      {0, 0, primary, two, 32776, 0},
      {1, 1, primary, two, 65535, 65535},
      {0, 0, second, two, 0, 0},
      {0, 0, monitor(0, 0, 1, 1), VirtualScreen{0, 0, 0, 0}, 0, 0},      // a screen below 2 counts as 2
      {1, 1, monitor(5, 5, 1, 1), VirtualScreen{0, 0, 1, 1}, 327675, 327675},  // no clamp to 0..65535
      {0, 0, monitor(INT32_MAX, INT32_MIN, 10, 10), one, INT32_MAX, INT32_MIN},  // saturates
  };
  for (const Case& c : cases)
    EXPECT_EQ(pointer_record(c.x, c.y, c.m, c.s), (MouseRecord{c.ax, c.ay, 0, kAbsMove}))
        << c.x << "," << c.y << " on " << c.m.left << "/" << c.s.x;
}

TEST(InputRecords, MouseEvents) {
  const auto m = monitor(0, 0, 1920, 1080);
  const MouseRecord move_mid{32768, 32768, 0, kAbsMove};
  struct Case {
    InputEvent event;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {MouseMove{1, 0}, {{{MouseRecord{65535, 0, 0, kAbsMove}}}}},
      {MouseButton{0, true, std::nullopt, std::nullopt}, {{{MouseRecord{0, 0, 0, kMouseLeftDown}}}}},
      {MouseButton{0, false, 0.5, std::nullopt}, {{{MouseRecord{0, 0, 0, kMouseLeftUp}}}}},
      {MouseButton{0, true, 0.5, 0.5}, {{{move_mid, MouseRecord{0, 0, 0, kMouseLeftDown}}}}},
      {MouseButton{1, true, {}, {}}, {{{MouseRecord{0, 0, 0, kMouseRightDown}}}}},
      {MouseButton{1, false, {}, {}}, {{{MouseRecord{0, 0, 0, kMouseRightUp}}}}},
      {MouseButton{2, true, {}, {}}, {{{MouseRecord{0, 0, 0, kMouseMiddleDown}}}}},
      {MouseButton{2, false, {}, {}}, {{{MouseRecord{0, 0, 0, kMouseMiddleUp}}}}},
      {MouseButton{3, true, {}, {}}, {{{MouseRecord{0, 0, kXButton1, kMouseXDown}}}}},
      {MouseButton{3, false, {}, {}}, {{{MouseRecord{0, 0, kXButton1, kMouseXUp}}}}},
      {MouseButton{4, true, {}, {}}, {{{MouseRecord{0, 0, kXButton2, kMouseXDown}}}}},
      {MouseButton{4, false, 0.5, 0.5}, {{{move_mid, MouseRecord{0, 0, kXButton2, kMouseXUp}}}}},
      {MouseButton{7, true, 0.5, 0.5}, {}},  // nothing, not even the move
      {Wheel{30, 120},
       {{{MouseRecord{0, 0, static_cast<std::uint32_t>(-120), kMouseWheel}, MouseRecord{0, 0, 30, kMouseHWheel}}}}},
      {Wheel{0, -120}, {{{MouseRecord{0, 0, 120, kMouseWheel}}}}},
      {Wheel{-7, 0}, {{{MouseRecord{0, 0, static_cast<std::uint32_t>(-7), kMouseHWheel}}}}},
      {Wheel{0, 0}, {}},
      {Wheel{0, INT32_MIN}, {{{MouseRecord{0, 0, 0x80000000u, kMouseWheel}}}}},
      {ReleaseAll{}, {}},
  };
  for (const Case& c : cases) {
    FakeEnvironment env;
    EXPECT_EQ(build_calls(c.event, m, env), c.calls) << c.event.index();
  }
}

TEST(InputRecords, PositionlessEventsDoNotReadTheScreen) {
  FakeEnvironment env;
  (void)build_calls(MouseButton{0, true, 0.5, std::nullopt}, monitor(0, 0, 10, 10), env);
  (void)build_calls(MouseButton{9, true, 0.5, 0.5}, monitor(0, 0, 10, 10), env);
  EXPECT_EQ(env.screen_reads, 0);
}

// The usage table as a list of ranges: first usage, scan codes in usage order, extended.
TEST(InputRecords, EveryUsageOfTheKeyTable) {
  struct Range {
    std::uint32_t first;
    std::vector<std::uint16_t> scans;
    bool extended;
  };
  const Range ranges[] = {
      {4, {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
           0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C}, false},
      {30, {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}, false},
      {40, {0x1C, 0x01, 0x0E, 0x0F, 0x39}, false},
      {45, {0x0C, 0x0D, 0x1A, 0x1B, 0x2B, 0x2B, 0x27, 0x28, 0x29, 0x33, 0x34, 0x35}, false},
      {57, {0x3A}, false},
      {58, {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58}, false},
      {71, {0x46}, false},
      {73, {0x52, 0x47, 0x49, 0x53, 0x4F, 0x51, 0x4D, 0x4B, 0x50, 0x48}, true},
      {84, {0x35}, true},
      {85, {0x37, 0x4A, 0x4E}, false},
      {88, {0x1C}, true},
      {89, {0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49, 0x52, 0x53}, false},
      {100, {0x56}, false},
      {101, {0x5D}, true},
      {104, {0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x76}, false},
      {224, {0x1D, 0x2A, 0x38}, false},
      {227, {0x5B}, true},
      {228, {0x1D}, true},
      {229, {0x36}, false},
      {230, {0x38, 0x5C}, true},
  };
  std::map<std::uint32_t, KeyRecord> expected;
  for (const Range& r : ranges)
    for (std::size_t i = 0; i < r.scans.size(); ++i)
      expected[r.first + static_cast<std::uint32_t>(i)] =
          KeyRecord{0, r.scans[i], kKeyScanCode | (r.extended ? kKeyExtended : 0u)};
  expected[70] = KeyRecord{kVkSnapshot, 0, 0};
  expected[72] = KeyRecord{kVkPause, 0, 0};
  expected[83] = KeyRecord{kVkNumLock, 0, 0};

  for (std::uint32_t hid = 0; hid < 300; ++hid) {
    auto it = expected.find(hid);
    for (bool down : {true, false}) {
      auto r = key_record(hid, down);
      if (it == expected.end()) {
        EXPECT_FALSE(r.has_value()) << hid;
        continue;
      }
      KeyRecord want = it->second;
      if (!down) want.flags |= kKeyUp;
      EXPECT_EQ(r, want) << hid << (down ? " down" : " up");
    }
  }
  EXPECT_FALSE(key_record(UINT32_MAX, true).has_value());

  FakeEnvironment env;
  const auto m = monitor(0, 0, 1920, 1080);
  EXPECT_EQ(build_calls(Key{80, true}, m, env), (std::vector<Call>{{{key(0, 0x4B, kKeyScanCode | kKeyExtended)}}}));
  EXPECT_EQ(build_calls(Key{92, false}, m, env), (std::vector<Call>{{{key(0, 0x4B, kKeyScanCode | kKeyUp)}}}));
  EXPECT_TRUE(build_calls(Key{103, true}, m, env).empty());
}

TEST(InputRecords, TextTakesLayoutKeysOrUnicode) {
  const Call a_shifted{{key(kVkLShift, 0x2A), key('A', 0x1E), key('A', 0x1E, kKeyUp), key(kVkLShift, 0x2A, kKeyUp)}};
  const Call b{{key('B', 0x30), key('B', 0x30, kKeyUp)}};
  const Call enter{{key(kVkReturn, 0x1C), key(kVkReturn, 0x1C, kKeyUp)}};
  auto unicode = [](std::uint16_t unit, bool last = true) {
    return Call{{uni(unit, false), uni(unit, true)}, last ? kPause : std::chrono::milliseconds(0)};
  };
  struct Case {
    const char* name;
    std::string text;
    bool caps;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"Ab, Caps Lock off", "Ab", false, {a_shifted, b}},
      {"Ab, Caps Lock on", "Ab", true, {unicode('A'), unicode('b')}},
      {"not in the layout", "\xE2\x82\xAC", false, {unicode(0x20AC)}},
      {"needs AltGr", "@", false, {unicode('@')}},
      {"dead key", "^", false, {unicode('^')}},
      {"above U+FFFF", "\xF0\x9F\x98\x80", false, {unicode(0xD83D, false), unicode(0xDE00)}},
      {"CR LF, CR, LF", "\r\nb\r\n", true, {enter, enter, unicode('b'), enter, enter}},
      {"empty", "", false, {}},
      {"broken UTF-8", "\xFF" "b", false, {unicode(0xFFFD), b}},
  };
  const auto m = monitor(0, 0, 1920, 1080);
  for (const Case& c : cases) {
    FakeEnvironment env;
    env.caps = c.caps;
    env.layout.keys[U'@'] = {'2', 6, 0x03, false};   // Control+Alt, as AltGr reports itself
    env.layout.keys[U'^'] = {0xDE, 0, 0x29, true};
    EXPECT_EQ(build_calls(Text{c.text}, m, env), c.calls) << c.name;
  }
}

}  // namespace
}  // namespace zelk::input
