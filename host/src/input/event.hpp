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
#include "zelk/protocol.hpp"

namespace zelk::input {

// The viewer's actions are the protocol's input events.
using protocol::input::Key;
using protocol::input::MouseButton;
using protocol::input::MouseMove;
using protocol::input::ReleaseAll;
using protocol::input::Text;
using protocol::input::Wheel;
using InputEvent = protocol::InputEvent;

// Reads one message of the `input` channel (see protocol::read_input).
inline std::optional<InputEvent> parse_event(const Json& message) { return protocol::read_input(message); }
inline std::optional<InputEvent> parse_event(std::string_view text) { return protocol::read_input(text); }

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
