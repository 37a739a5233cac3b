#pragma once
// Synthetic input: the records that the input thread builds and the backend that puts them into the
// desktop's input stream.
//
// Records keep the shape of the classic desktop input record (absolute pointer coordinates over
// 0..65535, button and wheel flags, scan codes with an extended flag, virtual keys, UTF-16 units), so
// the rules that turn a viewer's action into input are one platform-free table; each backend maps the
// records onto its own system.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

namespace zelk::platform {

// Mouse record flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseXDown = 0x0080;
inline constexpr std::uint32_t kMouseXUp = 0x0100;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
// mouse_data of an X button record.
inline constexpr std::uint32_t kXButton1 = 1;
inline constexpr std::uint32_t kXButton2 = 2;
// One wheel notch.
inline constexpr std::int32_t kWheelDelta = 120;

// Keyboard record flags.
inline constexpr std::uint32_t kKeyExtended = 0x1;
inline constexpr std::uint32_t kKeyUp = 0x2;
inline constexpr std::uint32_t kKeyUnicode = 0x4;
inline constexpr std::uint32_t kKeyScanCode = 0x8;

// Virtual keys that the records name directly.
inline constexpr std::uint16_t kVkReturn = 0x0D;
inline constexpr std::uint16_t kVkPause = 0x13;
inline constexpr std::uint16_t kVkSnapshot = 0x2C;
inline constexpr std::uint16_t kVkNumLock = 0x90;
inline constexpr std::uint16_t kVkLShift = 0xA0;

struct MouseRecord {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  bool operator==(const MouseRecord&) const = default;
};

// vk 0 when the record carries none; scan is a set-1 scan code (with kKeyScanCode), a UTF-16 code
// unit (with kKeyUnicode) or the scan code that goes with vk.
struct KeyRecord {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  bool operator==(const KeyRecord&) const = default;
};

using InputRecord = std::variant<MouseRecord, KeyRecord>;

// The whole desktop in pixels: the space that absolute coordinates 0..65535 span.
struct VirtualScreen {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// What the active keyboard layout says about typing one character: the key (vk and its scan code),
// the modifiers it needs (bit 0 Shift, bit 1 Control, bit 2 Alt, higher bits other shift keys) and
// whether the key is a dead key.
struct KeyScan {
  std::uint8_t vk = 0;
  std::uint8_t shift_state = 0;
  std::uint16_t scan = 0;
  bool dead = false;
};

class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  // Nothing when no key of the layout types `c`.
  virtual std::optional<KeyScan> key_for(char32_t c) const = 0;
};

// What building the records of one event reads from the desktop. Each answer is read afresh for each
// event, so a changed monitor arrangement, layout or Caps Lock counts from the next event on.
class InputEnvironment {
 public:
  virtual ~InputEnvironment() = default;
  virtual VirtualScreen virtual_screen() = 0;
  // The layout of the window that has the keyboard focus; valid until end_event().
  virtual const KeyboardLayout& keyboard_layout() = 0;
  virtual bool caps_lock_on() = 0;
};

// One backend per input thread; not thread-safe, every call on the thread that owns it.
class InputBackend : public InputEnvironment {
 public:
  // Connects the thread to the desktop that currently receives the user's input. Failures are
  // silent: the sends that follow fail instead.
  virtual void attach_input_desktop() = 0;
  // Puts the records into the input stream as one uninterrupted sequence; false when the system did
  // not take all of them.
  virtual bool send(std::span<const InputRecord> records) = 0;
  virtual void pause(std::chrono::milliseconds duration) = 0;
  // The event is complete: undo temporary changes made to type it and release per-event state.
  virtual void end_event() = 0;
};

// The system's backend; it connects lazily in attach_input_desktop().
std::unique_ptr<InputBackend> make_input_backend();

}  // namespace zelk::platform
