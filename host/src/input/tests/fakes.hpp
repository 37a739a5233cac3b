#pragma once
// A desktop without a system behind it: fixed screen, a small US-like layout, every call recorded.
#include <functional>
#include <map>
#include <vector>

#include "capture/monitor.hpp"
#include "platform/input.hpp"

namespace zelk::input::testing {

inline capture::MonitorInfo monitor(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
  capture::MonitorInfo m;
  m.left = left;
  m.top = top;
  m.width = width;
  m.height = height;
  return m;
}

// Letters on their US keys (vk = the upper-case letter, scan = set 1), upper case with Shift, and a
// few keys that the cases name.
class FakeLayout : public platform::KeyboardLayout {
 public:
  FakeLayout() {
    const char* letters = "abcdefghijklmnopqrstuvwxyz";
    const std::uint16_t scans[] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                   0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    for (int i = 0; i < 26; ++i) {
      auto vk = static_cast<std::uint8_t>('A' + i);
      keys[static_cast<char32_t>(letters[i])] = {vk, 0, scans[i], false};
      keys[static_cast<char32_t>('A' + i)] = {vk, 1, scans[i], false};
    }
  }
  std::optional<platform::KeyScan> key_for(char32_t c) const override {
    auto it = keys.find(c);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  std::map<char32_t, platform::KeyScan> keys;
};

class FakeEnvironment : public platform::InputEnvironment {
 public:
  platform::VirtualScreen virtual_screen() override {
    ++screen_reads;
    return screen;
  }
  const platform::KeyboardLayout& keyboard_layout() override { return layout; }
  bool caps_lock_on() override { return caps; }

  platform::VirtualScreen screen{0, 0, 1920, 1080};
  FakeLayout layout;
  bool caps = false;
  int screen_reads = 0;
};

class FakeBackend : public platform::InputBackend {
 public:
  platform::VirtualScreen virtual_screen() override { return env.virtual_screen(); }
  const platform::KeyboardLayout& keyboard_layout() override { return env.keyboard_layout(); }
  bool caps_lock_on() override { return env.caps_lock_on(); }
  void attach_input_desktop() override { ++attaches; }
  bool send(std::span<const platform::InputRecord> records) override {
    sent.emplace_back(records.begin(), records.end());
    if (fail_sends > 0) {
      --fail_sends;
      return false;
    }
    return true;
  }
  void pause(std::chrono::milliseconds d) override {
    pauses.push_back(d);
    if (on_pause) on_pause();
  }
  void end_event() override { ++events_ended; }

  FakeEnvironment env;
  std::vector<std::vector<platform::InputRecord>> sent;
  std::vector<std::chrono::milliseconds> pauses;
  int attaches = 0;
  int events_ended = 0;
  int fail_sends = 0;  // the next this many sends fail
  std::function<void()> on_pause;  // what "happens" while the thread waits, for example new commands
};

}  // namespace zelk::input::testing
