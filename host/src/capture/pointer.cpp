#include <algorithm>
#include <cstdint>
#include <cstring>

#include "capture/frame.hpp"

namespace zelk::capture {

void draw_pointer(std::vector<std::uint8_t>& picture, std::uint32_t w, std::uint32_t h,
                  const std::vector<std::uint8_t>& shape, const PointerShapeInfo& info, Point pos) {
  if (picture.size() < std::size_t{w} * h * 4) return;
  const std::size_t size = shape.size();
  const bool mono = info.type == kPointerMonochrome;
  const std::uint32_t rows = mono ? info.height / 2 : info.height;
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::int64_t py = std::int64_t{pos.y} + r;
    if (py < 0 || py >= h) continue;
    for (std::uint32_t c = 0; c < info.width; ++c) {
      const std::int64_t px = std::int64_t{pos.x} + c;
      if (px < 0 || px >= w) continue;
      std::uint8_t* dst = picture.data() + (static_cast<std::size_t>(py) * w + static_cast<std::size_t>(px)) * 4;
      if (mono) {
        const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (c % 8));
        const std::size_t and_at = std::size_t{r} * info.pitch + c / 8;
        const std::size_t xor_at = (std::size_t{r} + rows) * info.pitch + c / 8;
        // A mask byte past the end of the shape counts as "leave the picture alone".
        const bool and_bit = and_at >= size || (shape[and_at] & bit);
        const bool xor_bit = xor_at < size && (shape[xor_at] & bit);
        for (int k = 0; k < 3; ++k) {
          if (!and_bit)
            dst[k] = xor_bit ? 255 : 0;
          else if (xor_bit)
            dst[k] ^= 255;
        }
        continue;
      }
      const std::size_t at = std::size_t{r} * info.pitch + std::size_t{c} * 4;
      if (at + 4 > size) continue;
      const std::uint8_t* s = shape.data() + at;
      if (info.type == kPointerMaskedColor) {
        for (int k = 0; k < 3; ++k) dst[k] = s[3] ? (dst[k] ^ s[k]) : s[k];
      } else {
        const unsigned a = s[3];
        for (int k = 0; k < 3; ++k) dst[k] = static_cast<std::uint8_t>((s[k] * a + dst[k] * (255 - a)) / 255);
      }
    }
  }
}

PointerPatch save_under_pointer(const std::vector<std::uint8_t>& picture, std::uint32_t w, std::uint32_t h,
                                const PointerShapeInfo& info, Point pos) {
  PointerPatch p;
  if (picture.size() < std::size_t{w} * h * 4) return p;
  const std::int64_t rows = info.type == kPointerMonochrome ? info.height / 2 : info.height;
  const std::int64_t x0 = std::max<std::int64_t>(pos.x, 0), x1 = std::min<std::int64_t>(std::int64_t{pos.x} + info.width, w);
  const std::int64_t y0 = std::max<std::int64_t>(pos.y, 0), y1 = std::min<std::int64_t>(std::int64_t{pos.y} + rows, h);
  if (x0 >= x1 || y0 >= y1) return p;
  p.x = static_cast<std::uint32_t>(x0);
  p.y = static_cast<std::uint32_t>(y0);
  p.width = static_cast<std::uint32_t>(x1 - x0);
  p.height = static_cast<std::uint32_t>(y1 - y0);
  const std::size_t row = std::size_t{p.width} * 4;
  p.pixels.resize(row * p.height);
  for (std::uint32_t r = 0; r < p.height; ++r)
    std::memcpy(p.pixels.data() + r * row, picture.data() + ((std::size_t{p.y} + r) * w + p.x) * 4, row);
  return p;
}

void restore_under_pointer(std::vector<std::uint8_t>& picture, std::uint32_t w, const PointerPatch& patch) {
  const std::size_t row = std::size_t{patch.width} * 4;
  for (std::uint32_t r = 0; r < patch.height; ++r)
    std::memcpy(picture.data() + ((std::size_t{patch.y} + r) * w + patch.x) * 4, patch.pixels.data() + r * row, row);
}

}  // namespace zelk::capture
