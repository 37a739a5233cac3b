#pragma once
// The row-pair loop the vector kernels share; each kernel's file instantiates it with its own pair
// converter, compiled for its own instruction set.
#include <cstddef>
#include <cstdint>

namespace zelk::encoder::detail {

using PairConverter = std::uint32_t (*)(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
                                        std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v);

// Converts `pairs` row pairs, `src_stride` bytes apart in the source, into luma rows `y_stride` apart and
// chroma rows `chroma_stride` apart; returns the columns the converter did (the same for every pair).
template <PairConverter Pair>
inline std::uint32_t convert_pairs(const std::uint8_t* src, std::size_t src_stride, std::uint32_t pairs,
                                   std::uint32_t width, std::uint8_t* y, std::size_t y_stride, std::uint8_t* u,
                                   std::uint8_t* v, std::size_t chroma_stride) {
  std::uint32_t done = 0;
  for (std::uint32_t p = 0; p < pairs; ++p) {
    const std::uint8_t* row0 = src + 2 * std::size_t{p} * src_stride;
    std::uint8_t* y0 = y + 2 * std::size_t{p} * y_stride;
    done = Pair(row0, row0 + src_stride, width, y0, y0 + y_stride, u + p * chroma_stride, v + p * chroma_stride);
  }
  return done;
}

}  // namespace zelk::encoder::detail
