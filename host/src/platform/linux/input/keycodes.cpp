#include "platform/linux/input/keycodes.hpp"

#include "platform/input.hpp"

namespace zelk::platform::x11 {

std::optional<std::uint16_t> evdev_from_scan(std::uint16_t scan, bool extended) {
  if (!extended) {
    // Linux numbered its keys after set 1 up to F12.
    if (scan >= 0x01 && scan <= 0x58) return scan;
    if (scan >= 0x64 && scan <= 0x6E) return static_cast<std::uint16_t>(183 + (scan - 0x64));  // F13..F23
    if (scan == 0x76) return 194;                                                              // F24
    return std::nullopt;
  }
  switch (scan) {
    case 0x1C: return 96;   // keypad Enter
    case 0x1D: return 97;   // right Control
    case 0x35: return 98;   // keypad /
    case 0x38: return 100;  // right Alt
    case 0x47: return 102;  // Home
    case 0x48: return 103;  // Up
    case 0x49: return 104;  // Page Up
    case 0x4B: return 105;  // Left
    case 0x4D: return 106;  // Right
    case 0x4F: return 107;  // End
    case 0x50: return 108;  // Down
    case 0x51: return 109;  // Page Down
    case 0x52: return 110;  // Insert
    case 0x53: return 111;  // Delete
    case 0x5B: return 125;  // left GUI
    case 0x5C: return 126;  // right GUI
    case 0x5D: return 127;  // Application
    default: return std::nullopt;
  }
}

std::optional<std::uint16_t> evdev_from_vk(std::uint16_t vk) {
  switch (vk) {
    case kVkSnapshot: return 99;   // Print Screen (SysRq)
    case kVkPause: return 119;
    case kVkNumLock: return 69;
    case kVkReturn: return 28;
    case kVkLShift: return 42;
    default: return std::nullopt;
  }
}

}  // namespace zelk::platform::x11
