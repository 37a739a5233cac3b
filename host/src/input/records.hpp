#pragma once
// Turns one viewer event into the input records that carry it, grouped into the calls that put them
// into the input stream. Platform-free: what it needs of the desktop comes through InputEnvironment.
#include <chrono>
#include <vector>

#include "capture/monitor.hpp"
#include "input/event.hpp"
#include "platform/input.hpp"

namespace zelk::input {

// Typing through UTF-16 units is paced so that applications keep up with characters that no key of
// the layout produces.
inline constexpr std::chrono::milliseconds kUnicodePause{25};

// Records that go into the input stream together, then an optional pause.
struct Call {
  std::vector<platform::InputRecord> records;
  std::chrono::milliseconds pause_after{0};
  bool operator==(const Call&) const = default;
};

// The absolute move to (x, y), fractions of `monitor` clamped to 0..1, over the whole virtual screen.
platform::MouseRecord pointer_record(double x, double y, const capture::MonitorInfo& monitor,
                                     const platform::VirtualScreen& screen);

// How a USB HID usage of the keyboard page goes in; nothing for a usage without a key.
std::optional<platform::KeyRecord> key_record(std::uint32_t hid, bool down);

// The calls for one event; none for ReleaseAll, unlisted usages and buttons above 4. Reads the
// environment only as far as the event needs it.
std::vector<Call> build_calls(const InputEvent& event, const capture::MonitorInfo& monitor,
                              platform::InputEnvironment& env);

}  // namespace zelk::input
