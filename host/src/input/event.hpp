#pragma once
// The viewer's input actions as they arrive on the `input` data channel, and the items of the input
// thread's queue.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "capture/monitor.hpp"
#include "zelk/json.hpp"

namespace zelk::input {

// x and y are fractions of the streamed monitor (0 left/top edge, 1 right/bottom edge).
struct MouseMove {
  double x = 0;
  double y = 0;
  bool operator==(const MouseMove&) const = default;
};

// b: 0 left, 1 right, 2 middle, 3 back, 4 forward; anything above is accepted and ignored.
struct MouseButton {
  std::uint8_t b = 0;
  bool down = false;
  std::optional<double> x;
  std::optional<double> y;
  bool operator==(const MouseButton&) const = default;
};

// Wheel units, 120 a notch; positive dy scrolls down, positive dx right.
struct Wheel {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const Wheel&) const = default;
};

// A USB HID usage of the keyboard page, pressed by position.
struct Key {
  std::uint32_t hid = 0;
  bool down = false;
  bool operator==(const Key&) const = default;
};

struct Text {
  std::string s;
  bool operator==(const Text&) const = default;
};

struct ReleaseAll {
  bool operator==(const ReleaseAll&) const = default;
};

using InputEvent = std::variant<MouseMove, MouseButton, Wheel, Key, Text, ReleaseAll>;

// Reads one message of the `input` channel; nothing when it is no valid input event. Integers must be
// JSON integers inside their range (1.0 and 1e2 are not integers); unknown members are ignored.
std::optional<InputEvent> parse_event(const Json& message);
// The same from the message's text: nothing for text that is not one JSON value.
std::optional<InputEvent> parse_event(std::string_view text);

// Items of the input thread's queue: one viewer event, the monitor that the video stream shows from
// now on, or the request to end.
struct Event {
  InputEvent event;
  bool operator==(const Event&) const = default;
};
struct Monitor {
  capture::MonitorInfo monitor;
  bool operator==(const Monitor&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
using InputCommand = std::variant<Event, Monitor, Stop>;

}  // namespace zelk::input
