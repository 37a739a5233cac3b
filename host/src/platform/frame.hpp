#pragma once
// What one open capture holds between rounds: the last desktop picture and the pointer.
#include <cstdint>
#include <vector>

#include "platform/monitor.hpp"

namespace zelk::platform {

// The outcome of one capture round.
enum class FrameChange { Picture, Pointer, Nothing };

// Pointer shape kinds: 1 bit AND/XOR masks, straight-alpha BGRA, BGRA whose A byte selects XOR.
inline constexpr std::uint32_t kPointerMonochrome = 1;
inline constexpr std::uint32_t kPointerColor = 2;
inline constexpr std::uint32_t kPointerMaskedColor = 4;

struct PointerShapeInfo {
  std::uint32_t type = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // monochrome: the two masks together, so twice the drawn height
  std::uint32_t pitch = 0;   // bytes per shape row
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct CaptureState {
  MonitorInfo monitor;
  std::vector<std::uint8_t> frame;  // staging_width·staging_height·4 bytes, B G R A, rows packed
  std::vector<std::uint8_t> pointer_shape;
  PointerShapeInfo pointer_shape_info;
  Point pointer_position;  // the shape's top-left pixel on the monitor (hot spot already applied)
  bool pointer_visible = false;
  std::uint32_t staging_width = 0;
  std::uint32_t staging_height = 0;
  bool has_frame = false;
};

}  // namespace zelk::platform
