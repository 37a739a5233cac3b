#include "encoder/convert.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

namespace zelk::encoder {
namespace {

// One destination row of scaled pixels, one channel per array in 16-bit lanes so the loops vectorise
// (every intermediate of the formulas fits: luma sums stay below 2^16, chroma sums within int16).
struct RowRgb {
  std::vector<std::uint16_t> r, g, b;
  explicit RowRgb(std::uint32_t n) : r(n), g(n), b(n) {}
};

// Per band: the vertical sums of the two source rows of the current destination row.
struct RowSums {
  std::vector<std::uint16_t> sum;
};

// Built for AVX2 as well as the x86-64 baseline; the loader picks the variant the processor runs.
#define ZELK_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))

ZELK_VECTOR_CLONES
void copy_row(const std::uint8_t* __restrict row, std::uint32_t dw, std::uint16_t* __restrict r,
              std::uint16_t* __restrict g, std::uint16_t* __restrict b) {
  for (std::size_t x = 0; x < dw; ++x) {
    b[x] = row[4 * x];
    g[x] = row[4 * x + 1];
    r[x] = row[4 * x + 2];
  }
}

// The two source rows summed byte by byte (contiguous, so it vectorises), then the columns picked.
ZELK_VECTOR_CLONES
void add_rows(const std::uint8_t* __restrict row0, const std::uint8_t* __restrict row1, std::size_t n,
              std::uint16_t* __restrict sum) {
  for (std::size_t i = 0; i < n; ++i) sum[i] = static_cast<std::uint16_t>(row0[i] + row1[i]);
}

void scale_row(const std::uint16_t* __restrict sum, const ColumnEntry* cols, std::uint32_t dw,
               std::uint16_t* __restrict r, std::uint16_t* __restrict g, std::uint16_t* __restrict b) {
  // The four 16-bit channel sums of a pixel move as one 64-bit word; no lane can carry into the next
  // (each sum of four bytes is at most 1020), so one add and one shift do all channels at once.
  constexpr std::uint64_t kLaneMask = 0x3fff3fff3fff3fffull;
  for (std::uint32_t x = 0; x < dw; ++x) {
    std::uint64_t p, q;
    std::memcpy(&p, sum + cols[x].off0, 8);
    std::memcpy(&q, sum + cols[x].off1, 8);
    const std::uint64_t v = ((p + q) >> 2) & kLaneMask;
    b[x] = static_cast<std::uint16_t>(v);
    g[x] = static_cast<std::uint16_t>(v >> 16);
    r[x] = static_cast<std::uint16_t>(v >> 32);
  }
}

void sample_row(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint32_t dw,
                std::uint32_t dh, const ColumnEntry* cols, std::uint32_t i, RowRgb& out, RowSums& sums) {
  if (w == dw && h == dh) {
    copy_row(src + std::size_t{i} * w * 4, dw, out.r.data(), out.g.data(), out.b.data());
    return;
  }
  const std::uint64_t y0 = std::uint64_t{i} * h / dh;
  const std::uint64_t y1 = std::min<std::uint64_t>((2 * std::uint64_t{i} + 1) * h / (2 * std::uint64_t{dh}), h - 1);
  sums.sum.resize(std::size_t{w} * 4);
  add_rows(src + y0 * w * 4, src + y1 * w * 4, sums.sum.size(), sums.sum.data());
  scale_row(sums.sum.data(), cols, dw, out.r.data(), out.g.data(), out.b.data());
}

ZELK_VECTOR_CLONES
void luma_row(const std::uint16_t* __restrict r, const std::uint16_t* __restrict g, const std::uint16_t* __restrict b,
              std::uint32_t dw, std::uint8_t* __restrict y) {
  for (std::uint32_t x = 0; x < dw; ++x)
    y[x] = static_cast<std::uint8_t>((static_cast<std::uint16_t>(66 * r[x] + 129 * g[x] + 25 * b[x] + 128) >> 8) + 16);
}

ZELK_VECTOR_CLONES
void chroma_row(const std::uint16_t* __restrict pr, const std::uint16_t* __restrict pg, const std::uint16_t* __restrict pb,
                const std::uint16_t* __restrict cr, const std::uint16_t* __restrict cg, const std::uint16_t* __restrict cb,
                std::uint32_t dw, std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
  for (std::uint32_t k = 0; k < dw / 2; ++k) {
    const std::uint32_t x = 2 * k;
    const auto r = static_cast<std::int16_t>((pr[x] + pr[x + 1] + cr[x] + cr[x + 1]) >> 2);
    const auto g = static_cast<std::int16_t>((pg[x] + pg[x + 1] + cg[x] + cg[x + 1]) >> 2);
    const auto b = static_cast<std::int16_t>((pb[x] + pb[x + 1] + cb[x] + cb[x + 1]) >> 2);
    // Arithmetic shifts: the sums can be negative and must round towards minus infinity.
    u[k] = static_cast<std::uint8_t>((static_cast<std::int16_t>(-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    v[k] = static_cast<std::uint8_t>((static_cast<std::int16_t>(112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
  }
}

}  // namespace

std::vector<ColumnEntry> build_column_table(std::uint32_t w, std::uint32_t dw) {
  std::vector<ColumnEntry> cols(dw);
  for (std::uint32_t x = 0; x < dw; ++x) {
    const std::uint64_t x0 = std::uint64_t{x} * w / dw;
    const std::uint64_t x1 =
        std::min<std::uint64_t>((2 * std::uint64_t{x} + 1) * w / (2 * std::uint64_t{dw}), w - 1);
    cols[x] = {static_cast<std::size_t>(4 * x0), static_cast<std::size_t>(4 * x1)};
  }
  return cols;
}

void convert_rows(std::span<const std::uint8_t> src, std::uint32_t w, std::uint32_t h, std::uint32_t dw,
                  std::uint32_t dh, std::span<const ColumnEntry> cols, std::uint32_t first_row,
                  std::uint32_t end_row, std::span<std::uint8_t> y_band, std::span<std::uint8_t> u_band,
                  std::span<std::uint8_t> v_band) {
  RowRgb prev(dw), cur(dw);
  RowSums sums;
  const std::size_t cw = dw / 2;
  for (std::uint32_t i = first_row; i < end_row; ++i) {
    const std::uint32_t rel = i - first_row;
    sample_row(src.data(), w, h, dw, dh, cols.data(), i, cur, sums);
    luma_row(cur.r.data(), cur.g.data(), cur.b.data(), dw, y_band.data() + std::size_t{rel} * dw);
    if (rel % 2 == 1) {
      const std::size_t crow = (rel - 1) / 2;
      if ((crow + 1) * cw <= u_band.size() && (crow + 1) * cw <= v_band.size())
        chroma_row(prev.r.data(), prev.g.data(), prev.b.data(), cur.r.data(), cur.g.data(), cur.b.data(), dw,
                   u_band.data() + crow * cw, v_band.data() + crow * cw);
    }
    std::swap(prev, cur);
  }
}

std::vector<std::uint32_t> band_bounds(std::uint32_t dh, unsigned n) {
  std::vector<std::uint32_t> bounds{0};
  if (dh < 64 || n <= 1) {
    bounds.push_back(dh);
    return bounds;
  }
  std::uint32_t b = (dh + n - 1) / n;
  b += b % 2;
  for (std::uint32_t start = b; start < dh; start += b) bounds.push_back(start);
  bounds.push_back(dh);
  return bounds;
}

unsigned default_band_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u);
}

void convert_frame(std::span<const std::uint8_t> src, std::uint32_t w, std::uint32_t h,
                   std::span<std::uint8_t> y_plane, std::span<std::uint8_t> u_plane,
                   std::span<std::uint8_t> v_plane, std::uint32_t dw, std::uint32_t dh,
                   unsigned max_bands) {
  if (dw == 0 || dh == 0 || w == 0 || h == 0) return;
  if (src.size() < std::size_t{w} * h * 4 || y_plane.size() < std::size_t{dw} * dh ||
      u_plane.size() < std::size_t{dw / 2} * (dh / 2) || v_plane.size() < std::size_t{dw / 2} * (dh / 2))
    return;
  const auto cols = build_column_table(w, dw);
  const unsigned n = max_bands ? std::min(max_bands, 8u) : default_band_count();
  const auto bounds = band_bounds(dh, n);
  const std::size_t cw = dw / 2;
  auto run_band = [&](std::size_t k) {
    const std::uint32_t a = bounds[k], e = bounds[k + 1];
    convert_rows(src, w, h, dw, dh, cols, a, e, y_plane.subspan(std::size_t{a} * dw, std::size_t{e - a} * dw),
                 u_plane.subspan(a / 2 * cw, (e - a) / 2 * cw), v_plane.subspan(a / 2 * cw, (e - a) / 2 * cw));
  };
  const std::size_t bands = bounds.size() - 1;
  if (bands == 1) {
    run_band(0);
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(bands);
  std::vector<std::size_t> here;
  for (std::size_t k = 0; k < bands; ++k) {
    try {
      workers.emplace_back(run_band, k);
    } catch (const std::system_error&) {
      here.push_back(k);  // no thread to spare: this band is done on the video thread
    }
  }
  for (std::size_t k : here) run_band(k);
  for (auto& t : workers) t.join();
}

}  // namespace zelk::encoder
