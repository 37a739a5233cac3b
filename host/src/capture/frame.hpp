#pragma once
// Drawing the pointer into a captured picture; the capture state itself is the platform's.
#include <cstdint>
#include <vector>

#include "capture/monitor.hpp"
#include "platform/frame.hpp"

namespace zelk::capture {

using platform::CaptureState;
using platform::FrameChange;
using platform::kPointerColor;
using platform::kPointerMaskedColor;
using platform::kPointerMonochrome;
using platform::Point;
using platform::PointerShapeInfo;

// Draws a pointer shape with its top-left pixel at `pos` into a BGRA picture of w×h; pixels outside
// the picture are skipped and only B, G, R change.
void draw_pointer(std::vector<std::uint8_t>& picture, std::uint32_t w, std::uint32_t h,
                  const std::vector<std::uint8_t>& shape, const PointerShapeInfo& info, Point pos);

// The pixels a pointer drawn at `pos` would cover (clipped to the picture), saved before drawing it
// into the captured picture itself so they can be put back once the frame is made: a few rows of the
// pointer's width instead of a copy of the whole picture per frame.
struct PointerPatch {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width·4 bytes per row
};
PointerPatch save_under_pointer(const std::vector<std::uint8_t>& picture, std::uint32_t w, std::uint32_t h,
                                const PointerShapeInfo& info, Point pos);
void restore_under_pointer(std::vector<std::uint8_t>& picture, std::uint32_t w, const PointerPatch& patch);

}  // namespace zelk::capture
