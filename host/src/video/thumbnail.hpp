#pragma once
// Small JPEG previews of the composed desktop picture, asked for by the viewer.
#include <cstdint>
#include <span>
#include <vector>

#include "zelk/error.hpp"

namespace zelk::video {

// The block factor for a picture w pixels wide: ceil(w / 480), at least 1.
std::uint32_t thumbnail_factor(std::uint32_t w);

// Shrinks a BGRA picture by averaging f×f blocks and encodes it as a baseline JFIF JPEG (quality 72,
// 4:2:0). Errors: "geçersiz kare", "kare çok küçük" or the JPEG encoder's text.
Result<std::vector<std::uint8_t>> make_thumbnail(std::span<const std::uint8_t> src, std::uint32_t w,
                                                 std::uint32_t h, std::uint32_t f);

}  // namespace zelk::video
