#include "platform/linux/input/keycodes.hpp"

#include <gtest/gtest.h>

#include "platform/input.hpp"

namespace zelk::platform::x11 {
namespace {

TEST(X11Keycodes, ScanCodesBecomeEvdevCodes) {
  struct Case {
    std::uint16_t scan;
    bool extended;
    std::optional<std::uint16_t> evdev;
  };
  const Case cases[] = {
      {0x1E, false, 30},  {0x01, false, 1},    {0x58, false, 88},   {0x56, false, 86},  // A, Esc, F12, non-US \.
      {0x64, false, 183}, {0x6E, false, 193},  {0x76, false, 194},                      // F13, F23, F24
      {0x1C, false, 28},  {0x1C, true, 96},    {0x1D, true, 97},    {0x35, true, 98},   // Enter / keypad Enter
      {0x38, true, 100},  {0x4B, true, 105},   {0x4B, false, 75},   {0x5B, true, 125},  // left vs keypad 4
      {0x5C, true, 126},  {0x5D, true, 127},   {0x53, true, 111},   {0x52, true, 110},
      {0x00, false, std::nullopt}, {0x59, false, std::nullopt}, {0x1E, true, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(evdev_from_scan(c.scan, c.extended), c.evdev) << std::hex << c.scan << " ext " << c.extended;
}

TEST(X11Keycodes, VirtualKeysBecomeEvdevCodes) {
  EXPECT_EQ(evdev_from_vk(kVkSnapshot), 99);
  EXPECT_EQ(evdev_from_vk(kVkPause), 119);
  EXPECT_EQ(evdev_from_vk(kVkNumLock), 69);
  EXPECT_EQ(evdev_from_vk(kVkReturn), 28);
  EXPECT_EQ(evdev_from_vk(kVkLShift), 42);
  EXPECT_EQ(evdev_from_vk(0x41), std::nullopt);
}

}  // namespace
}  // namespace zelk::platform::x11
