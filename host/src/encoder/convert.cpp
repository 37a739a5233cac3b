#include "encoder/convert.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace zelk::encoder {
namespace {

// One destination row of scaled pixels, one channel per array so the loops vectorise.
struct RowRgb {
  std::vector<std::int32_t> r, g, b;
  explicit RowRgb(std::uint32_t n) : r(n), g(n), b(n) {}
};

void sample_row(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint32_t dw,
                std::uint32_t dh, const ColumnEntry* cols, std::uint32_t i, RowRgb& out) {
  std::int32_t* __restrict r = out.r.data();
  std::int32_t* __restrict g = out.g.data();
  std::int32_t* __restrict b = out.b.data();
  if (w == dw && h == dh) {
    const std::uint8_t* row = src + std::size_t{i} * w * 4;
    for (std::uint32_t x = 0; x < dw; ++x) {
      b[x] = row[4 * x];
      g[x] = row[4 * x + 1];
      r[x] = row[4 * x + 2];
    }
    return;
  }
  const std::uint64_t y0 = std::uint64_t{i} * h / dh;
  const std::uint64_t y1 = std::min<std::uint64_t>((2 * std::uint64_t{i} + 1) * h / (2 * std::uint64_t{dh}), h - 1);
  const std::uint8_t* row0 = src + y0 * w * 4;
  const std::uint8_t* row1 = src + y1 * w * 4;
  for (std::uint32_t x = 0; x < dw; ++x) {
    const std::size_t a = cols[x].off0, c = cols[x].off1;
    b[x] = (row0[a] + row0[c] + row1[a] + row1[c]) >> 2;
    g[x] = (row0[a + 1] + row0[c + 1] + row1[a + 1] + row1[c + 1]) >> 2;
    r[x] = (row0[a + 2] + row0[c + 2] + row1[a + 2] + row1[c + 2]) >> 2;
  }
}

void luma_row(const RowRgb& px, std::uint32_t dw, std::uint8_t* __restrict y) {
  const std::int32_t* r = px.r.data();
  const std::int32_t* g = px.g.data();
  const std::int32_t* b = px.b.data();
  for (std::uint32_t x = 0; x < dw; ++x)
    y[x] = static_cast<std::uint8_t>(((66 * r[x] + 129 * g[x] + 25 * b[x] + 128) >> 8) + 16);
}

void chroma_row(const RowRgb& p, const RowRgb& c, std::uint32_t dw, std::uint8_t* __restrict u,
                std::uint8_t* __restrict v) {
  for (std::uint32_t k = 0; k < dw / 2; ++k) {
    const std::uint32_t x = 2 * k;
    const std::int32_t r = (p.r[x] + p.r[x + 1] + c.r[x] + c.r[x + 1]) >> 2;
    const std::int32_t g = (p.g[x] + p.g[x + 1] + c.g[x] + c.g[x + 1]) >> 2;
    const std::int32_t b = (p.b[x] + p.b[x + 1] + c.b[x] + c.b[x + 1]) >> 2;
    // Arithmetic shifts: the sums can be negative and must round towards minus infinity.
    u[k] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    v[k] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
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
  const std::size_t cw = dw / 2;
  for (std::uint32_t i = first_row; i < end_row; ++i) {
    const std::uint32_t rel = i - first_row;
    sample_row(src.data(), w, h, dw, dh, cols.data(), i, cur);
    luma_row(cur, dw, y_band.data() + std::size_t{rel} * dw);
    if (rel % 2 == 1) {
      const std::size_t crow = (rel - 1) / 2;
      if ((crow + 1) * cw <= u_band.size() && (crow + 1) * cw <= v_band.size())
        chroma_row(prev, cur, dw, u_band.data() + crow * cw, v_band.data() + crow * cw);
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
