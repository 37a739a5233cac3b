#pragma once
// The messages that host, desktop app and browser page exchange, as structs with their JSON reading and
// writing: the signalling objects (offer, answer, candidate, bye, ICE servers) and the messages of the
// `control`, `input` and `clipboard` data channels. The readers are pure functions over parsed JSON, so
// every one of them can be fed any value a peer might send; a reader never copies a peer's value deeper
// than the member it takes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/crypto.hpp"
#include "zelk/error.hpp"
#include "zelk/json.hpp"

namespace zelk::protocol {

// ---------------------------------------------------------------------------------------------------
// Signalling

// One ICE candidate in the init form of the WebRTC API.
struct Candidate {
  std::string candidate;  // "candidate:..." as in the SDP attribute; empty = end of candidates
  std::string sdp_mid;
  std::uint32_t sdp_mline_index = 0;
  std::optional<std::string> username_fragment;

  // {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"} (a null fragment when there is none).
  Json to_json() const;
  // An object with a text "candidate"; a missing (or null) sdpMid, sdpMLineIndex or usernameFragment is
  // taken as absent, one of another type refuses the whole candidate.
  static Result<Candidate> from_json(const Json& value);
  bool operator==(const Candidate&) const = default;
};

// A viewer's candidate value: the object form above, or an array of its members in the order
// candidate, sdpMid, sdpMLineIndex, usernameFragment, url (as some viewers send it). The url, when
// present, must be a text and is not kept.
std::optional<Candidate> read_candidate(const Json& value);

// The connection address of a candidate text: its fifth white-space separated field, not counting a
// leading "candidate:". Nothing when the text has fewer fields.
std::optional<std::string_view> candidate_address(std::string_view candidate);
// Whether that address is a loopback address: 127.x.x.x or ::1.
bool is_loopback_candidate(std::string_view candidate);

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port[?transport=udp|tcp]", "turns:..."
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

Json to_json(const IceServer& server);  // {"urls":[...], "username", "credential"}
// The signalling server's list: an array of objects with a text array "urls" and optional text
// "username" and "credential". One entry of another shape makes the whole list empty (no servers
// rather than some of them); so does an absent or non-array value.
std::vector<IceServer> read_ice_servers(const Json* value);

// The viewer's and the host's messages on the signalling road, by their "type".
namespace signal {
struct Offer {
  std::optional<std::string> sdp;  // nothing when "sdp" is absent or not a text
};
struct Answer {
  std::optional<std::string> sdp;
};
struct CandidateMessage {
  // Nothing when the "candidate" member is absent or not a readable candidate (see read_candidate).
  std::optional<Candidate> candidate;
};
struct Bye {
  std::optional<std::string> reason;  // "busy" when the host refused for another session
};
struct Other {};
}  // namespace signal

using SignalMessage = std::variant<signal::Offer, signal::Answer, signal::CandidateMessage, signal::Bye, signal::Other>;

// Other for a value that is not an object or has no text "type".
SignalMessage read_signal(const Json& message);
Json to_json(const signal::Offer& m);
Json to_json(const signal::Answer& m);
Json to_json(const signal::CandidateMessage& m);  // {"type":"candidate","candidate":{...}}
Json to_json(const signal::Bye& m);

// ---------------------------------------------------------------------------------------------------
// The `control` channel, from viewer to host, by its "t"

namespace control {
struct Auth {
  std::string proof;                // base64 text as sent; "" when absent
  std::optional<std::string> name;  // the viewer's device name as sent; left out when it has none
};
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
// Absent optional members stay out of the message; Other writes an empty object.
Json to_json(const ControlMessage& message);

// What an "auth" message carries: the proof (empty when absent or not strict base64) and the viewer's
// name as sent (the host cleans it before it stores or shows it).
struct AuthRequest {
  crypto::Bytes proof;
  std::string name;
};
AuthRequest read_auth(const Json& message);

// ---------------------------------------------------------------------------------------------------
// The `input` channel

namespace input {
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
}  // namespace input

using InputEvent = std::variant<input::MouseMove, input::MouseButton, input::Wheel, input::Key, input::Text,
                                input::ReleaseAll>;

// Reads one message of the `input` channel; nothing when it is no valid input event. Integers must be
// JSON integers inside their range (1.0 and 1e2 are not integers); unknown members are ignored.
std::optional<InputEvent> read_input(const Json& message);
// The same from the message's text: nothing for text that is not one JSON value.
std::optional<InputEvent> read_input(std::string_view text);
Json to_json(const InputEvent& event);  // a button's absent x/y stay out

// ---------------------------------------------------------------------------------------------------
// The `clipboard` channel: {"t":"text","s":...} both ways

inline constexpr std::size_t kMaxClipboardBytes = 1000000;

// The text of a clipboard message (at most kMaxClipboardBytes bytes), or nothing.
const std::string* clipboard_text(const Json& message);
Json clipboard_message(std::string_view text);

}  // namespace zelk::protocol
