#pragma once
// Key numbers of the input records in X terms. X keycodes are evdev codes plus 8.
#include <cstdint>
#include <optional>

namespace zelk::platform::x11 {

inline constexpr int kEvdevOffset = 8;

// The evdev code of a set-1 make code, `extended` for the E0 prefix; nothing for codes that no key of
// the records uses.
std::optional<std::uint16_t> evdev_from_scan(std::uint16_t scan, bool extended);
// The evdev code of a virtual key that a record names without a scan code.
std::optional<std::uint16_t> evdev_from_vk(std::uint16_t vk);

}  // namespace zelk::platform::x11
