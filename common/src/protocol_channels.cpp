// The messages of the `control`, `input` and `clipboard` data channels.
#include <limits>

#include "zelk/base64.hpp"
#include "zelk/protocol.hpp"

namespace zelk::protocol {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::optional<std::uint64_t> uint_member(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return json::as_uint(*it);
}

}  // namespace

ControlMessage read_control(const Json& m) {
  const std::string* tp = json::string_member(m, "t");
  const std::string t = tp ? *tp : std::string();
  if (t == "auth") {
    const std::string* proof = json::string_member(m, "proof");
    const std::string* name = json::string_member(m, "name");
    return control::Auth{proof ? *proof : std::string(), name ? std::optional(*name) : std::nullopt};
  }
  if (t == "ping") {
    auto ts = m.find("ts");
    return control::Ping{ts != m.end() ? *ts : Json(nullptr)};
  }
  if (t == "hello") return control::Hello{};
  if (t == "thumb") return control::Thumb{};
  if (t == "audio") {
    auto on = m.find("on");
    return control::Audio{!(on != m.end() && on->is_boolean() && !on->get<bool>())};
  }
  if (t == "keyframe") return control::KeyFrame{};
  if (t == "monitor") return control::Monitor{uint_member(m, "index")};
  if (t == "quality") return control::Quality{uint_member(m, "max_width"), uint_member(m, "fps"), uint_member(m, "bitrate")};
  if (t == "wol") {
    const std::string* mac = json::string_member(m, "mac");
    const std::string* bcast = json::string_member(m, "bcast");
    return control::Wol{mac ? *mac : std::string(), bcast ? std::optional(*bcast) : std::nullopt};
  }
  if (t == "sas") return control::Sas{};
  if (t == "bye") return control::Bye{};
  return control::Other{};
}

Json to_json(const ControlMessage& message) {
  auto with = [](Json j, const char* key, const auto& value) {
    if (value) j[key] = *value;
    return j;
  };
  return std::visit(
      Overload{
          [&](const control::Auth& m) { return with(Json{{"t", "auth"}, {"proof", m.proof}}, "name", m.name); },
          [](const control::Ping& m) { return Json{{"t", "ping"}, {"ts", m.ts}}; },
          [](const control::Hello&) { return Json{{"t", "hello"}}; },
          [](const control::Thumb&) { return Json{{"t", "thumb"}}; },
          [](const control::Audio& m) { return Json{{"t", "audio"}, {"on", m.on}}; },
          [](const control::KeyFrame&) { return Json{{"t", "keyframe"}}; },
          [&](const control::Monitor& m) { return with(Json{{"t", "monitor"}}, "index", m.index); },
          [&](const control::Quality& m) {
            return with(with(with(Json{{"t", "quality"}}, "max_width", m.max_width), "fps", m.fps), "bitrate", m.bitrate);
          },
          [&](const control::Wol& m) { return with(Json{{"t", "wol"}, {"mac", m.mac}}, "bcast", m.bcast); },
          [](const control::Sas&) { return Json{{"t", "sas"}}; },
          [](const control::Bye&) { return Json{{"t", "bye"}}; },
          [](const control::Other&) { return Json::object(); },
      },
      message);
}

AuthRequest read_auth(const Json& message) {
  AuthRequest r;
  if (const std::string* p = json::string_member(message, "proof"))
    if (auto decoded = base64::decode(*p)) r.proof = std::move(*decoded);
  const std::string* name = json::string_member(message, "name");
  r.name = name ? *name : std::string();
  return r;
}

// ---------------------------------------------------------------------------------------------------
// Input

namespace {

std::optional<double> number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<bool> boolean(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::uint64_t> uint_up_to(const Json& v, std::uint64_t max) {
  auto n = json::as_uint(v);
  if (!n || *n > max) return std::nullopt;
  return n;
}

std::optional<std::int32_t> int32(const Json& v) {
  auto n = json::as_int(v);
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

// A member that must be there; the null Json stands for an absent one and fails every check.
const Json& member(const Json& o, const char* key) {
  static const Json absent;
  auto it = o.find(key);
  return it == o.end() ? absent : *it;
}

std::optional<InputEvent> mouse_move(const Json& o) {
  auto x = number(member(o, "x"));
  auto y = number(member(o, "y"));
  if (!x || !y) return std::nullopt;
  return input::MouseMove{*x, *y};
}

std::optional<InputEvent> mouse_button(const Json& o) {
  auto b = uint_up_to(member(o, "b"), 255);
  auto down = boolean(member(o, "down"));
  if (!b || !down) return std::nullopt;
  input::MouseButton e{static_cast<std::uint8_t>(*b), *down, std::nullopt, std::nullopt};
  // A position is optional: absent or null means none, anything else must be a number.
  for (auto [key, slot] : {std::pair{"x", &e.x}, std::pair{"y", &e.y}}) {
    const Json& v = member(o, key);
    if (v.is_null()) continue;
    auto n = number(v);
    if (!n) return std::nullopt;
    *slot = *n;
  }
  return e;
}

std::optional<InputEvent> wheel(const Json& o) {
  auto dx = int32(member(o, "dx"));
  auto dy = int32(member(o, "dy"));
  if (!dx || !dy) return std::nullopt;
  return input::Wheel{*dx, *dy};
}

std::optional<InputEvent> key(const Json& o) {
  auto hid = uint_up_to(member(o, "hid"), std::numeric_limits<std::uint32_t>::max());
  auto down = boolean(member(o, "down"));
  if (!hid || !down) return std::nullopt;
  return input::Key{static_cast<std::uint32_t>(*hid), *down};
}

std::optional<InputEvent> text(const Json& o) {
  const std::string* s = json::string_member(o, "s");
  if (!s) return std::nullopt;
  return input::Text{*s};
}

}  // namespace

std::optional<InputEvent> read_input(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const std::string* t = json::string_member(message, "t");
  if (!t) return std::nullopt;
  if (*t == "mm") return mouse_move(message);
  if (*t == "mb") return mouse_button(message);
  if (*t == "wh") return wheel(message);
  if (*t == "key") return key(message);
  if (*t == "text") return text(message);
  if (*t == "release_all") return input::ReleaseAll{};
  return std::nullopt;
}

std::optional<InputEvent> read_input(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::nullopt;
  return read_input(*value);
}

Json to_json(const InputEvent& event) {
  return std::visit(
      Overload{
          [](const input::MouseMove& e) { return Json{{"t", "mm"}, {"x", e.x}, {"y", e.y}}; },
          [](const input::MouseButton& e) {
            Json j{{"t", "mb"}, {"b", e.b}, {"down", e.down}};
            if (e.x) j["x"] = *e.x;
            if (e.y) j["y"] = *e.y;
            return j;
          },
          [](const input::Wheel& e) { return Json{{"t", "wh"}, {"dx", e.dx}, {"dy", e.dy}}; },
          [](const input::Key& e) { return Json{{"t", "key"}, {"hid", e.hid}, {"down", e.down}}; },
          [](const input::Text& e) { return Json{{"t", "text"}, {"s", e.s}}; },
          [](const input::ReleaseAll&) { return Json{{"t", "release_all"}}; },
      },
      event);
}

// ---------------------------------------------------------------------------------------------------
// Clipboard

const std::string* clipboard_text(const Json& m) {
  const std::string* t = json::string_member(m, "t");
  const std::string* text = json::string_member(m, "s");
  if (!t || *t != "text" || !text || text->size() > kMaxClipboardBytes) return nullptr;
  return text;
}

Json clipboard_message(std::string_view text) { return Json{{"t", "text"}, {"s", std::string(text)}}; }

}  // namespace zelk::protocol
