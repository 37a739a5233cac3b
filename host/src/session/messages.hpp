#pragma once
// The readers of what a viewer sends a session: its signalling messages' candidates, and the messages
// of the `control` and `clipboard` channels. Pure functions over the parsed JSON, so every one of them
// can be fed any value a viewer might send.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zelk/crypto.hpp"
#include "zelk/json.hpp"
#include "zelk/rtc/peer.hpp"

namespace zelk::session {

// A viewer's candidate value: an object (or an array in member order) with a text "candidate".
std::optional<rtc::Candidate> read_candidate(const Json& value);

// The fifth whitespace-separated piece of a candidate text (after "candidate:") as a loopback
// address: 127.x.x.x or ::1.
bool is_loopback_candidate(std::string_view candidate);

// The text of a viewer's clipboard message ({"t":"text","s":...}, at most 1,000,000 bytes), or nothing.
const std::string* clipboard_text(const Json& message);

// The messages of the `control` channel, by their "t".
namespace control {
struct Auth {};
struct Ping {
  Json ts;  // echoed in the pong; null when absent
};
struct Hello {};
struct Thumb {};
struct Audio {
  bool on = true;  // only an explicit false turns the sound off
};
struct KeyFrame {};
struct Monitor {
  std::optional<std::uint64_t> index;
};
struct Quality {
  // The whole numbers as given; clamped where they are applied, never cut to 32 bits first.
  std::optional<std::uint64_t> max_width;
  std::optional<std::uint64_t> fps;
  std::optional<std::uint64_t> bitrate;
};
struct Wol {
  std::string mac;  // "" when absent
  std::optional<std::string> bcast;
};
struct Sas {};
struct Bye {};
struct Other {};
}  // namespace control

using ControlMessage = std::variant<control::Auth, control::Ping, control::Hello, control::Thumb, control::Audio,
                                    control::KeyFrame, control::Monitor, control::Quality, control::Wol,
                                    control::Sas, control::Bye, control::Other>;

ControlMessage read_control(const Json& message);

// What an "auth" message carries: the proof (empty when absent or not strict base64) and the viewer's
// name as stored.
struct AuthRequest {
  crypto::Bytes proof;
  std::string name;
};
AuthRequest read_auth(const Json& message);

}  // namespace zelk::session
