#pragma once
// Scaling of a BGRA desktop picture to the streamed size and conversion to I420 or NV12 (BT.601 studio
// range, integer formulas). The result is bit-exact whatever the number of bands, so a stream looks the
// same on every machine.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "encoder/codec.hpp"

namespace zelk::encoder {

// Per destination column: byte offsets (4·x0, 4·x1) of the two source columns it samples.
struct ColumnEntry {
  std::size_t off0;
  std::size_t off1;
};

// A destination picture of dw×dh: the luma plane (dw·dh) and the chroma. I420: `u` and `v`, each
// (dw/2)·(dh/2). NV12: the pairs in `u`, dw·(dh/2), and `v` unused.
struct YuvPlanes {
  std::span<std::uint8_t> y, u, v;
  ChromaLayout layout = ChromaLayout::I420;
};

std::vector<ColumnEntry> build_column_table(std::uint32_t w, std::uint32_t dw);

// Converts destination rows [first_row, end_row). `first_row` is even; the bands begin at that row
// of their planes (Y: rows·dw bytes; U and V: chroma row first_row/2, dw/2 bytes per row).
void convert_rows(std::span<const std::uint8_t> src, std::uint32_t w, std::uint32_t h, std::uint32_t dw,
                  std::uint32_t dh, std::span<const ColumnEntry> cols, std::uint32_t first_row,
                  std::uint32_t end_row, std::span<std::uint8_t> y_band, std::span<std::uint8_t> u_band,
                  std::span<std::uint8_t> v_band);

// Fills the planes of `dst` from the picture, in up to `max_bands` parallel bands (0: one per logical
// processor, at most 8). The bands run on a pool of workers that live for the process; the calling
// thread converts bands too and returns when all are done. Short pictures and single-processor
// machines convert on the calling thread only. Planes too small for dw×dh leave everything untouched.
void convert_frame(std::span<const std::uint8_t> src, std::uint32_t w, std::uint32_t h, const YuvPlanes& dst,
                   std::uint32_t dw, std::uint32_t dh, unsigned max_bands = 0);

// The same into the three I420 planes (dw·dh, (dw/2)·(dh/2) each).
inline void convert_frame(std::span<const std::uint8_t> src, std::uint32_t w, std::uint32_t h,
                          std::span<std::uint8_t> y_plane, std::span<std::uint8_t> u_plane,
                          std::span<std::uint8_t> v_plane, std::uint32_t dw, std::uint32_t dh,
                          unsigned max_bands = 0) {
  convert_frame(src, w, h, YuvPlanes{y_plane, u_plane, v_plane, ChromaLayout::I420}, dw, dh, max_bands);
}

// The band split of a picture of dh rows over n processors: the first row of each band, then dh.
std::vector<std::uint32_t> band_bounds(std::uint32_t dh, unsigned n);

// Number of bands convert_frame uses on this machine.
unsigned default_band_count();

// The row kernels of same-size conversion, by instruction set; each gives the same bytes.
enum class ConvertKernel { portable, avx2, avx512 };
// The best one this processor runs (avx512 needs AVX-512BW, VBMI and VNNI).
ConvertKernel best_convert_kernel();
// Tests and benchmarks: use none better than `kernel` from now on; the best one again undoes it.
void limit_convert_kernel_for_tests(ConvertKernel kernel);

}  // namespace zelk::encoder
