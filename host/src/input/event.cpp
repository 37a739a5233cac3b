#include "input/event.hpp"

#include <limits>

namespace zelk::input {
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
  return MouseMove{*x, *y};
}

std::optional<InputEvent> mouse_button(const Json& o) {
  auto b = uint_up_to(member(o, "b"), 255);
  auto down = boolean(member(o, "down"));
  if (!b || !down) return std::nullopt;
  MouseButton e{static_cast<std::uint8_t>(*b), *down, std::nullopt, std::nullopt};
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
  return Wheel{*dx, *dy};
}

std::optional<InputEvent> key(const Json& o) {
  auto hid = uint_up_to(member(o, "hid"), std::numeric_limits<std::uint32_t>::max());
  auto down = boolean(member(o, "down"));
  if (!hid || !down) return std::nullopt;
  return Key{static_cast<std::uint32_t>(*hid), *down};
}

std::optional<InputEvent> text(const Json& o) {
  const std::string* s = json::string_member(o, "s");
  if (!s) return std::nullopt;
  return Text{*s};
}

}  // namespace

std::optional<InputEvent> parse_event(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const std::string* t = json::string_member(message, "t");
  if (!t) return std::nullopt;
  if (*t == "mm") return mouse_move(message);
  if (*t == "mb") return mouse_button(message);
  if (*t == "wh") return wheel(message);
  if (*t == "key") return key(message);
  if (*t == "text") return text(message);
  if (*t == "release_all") return ReleaseAll{};
  return std::nullopt;
}

std::optional<InputEvent> parse_event(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::nullopt;
  return parse_event(*value);
}

}  // namespace zelk::input
