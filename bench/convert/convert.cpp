// BGRA 1920x1080 to I420: ms per frame with and without scaling, one band and all bands, and
// libyuv's ARGBToI420 on the same picture as the reference.
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "encoder/convert.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_per_frame(const std::function<void()>& f, int frames) {
  f();  // warm caches and page in the planes
  std::vector<double> t;
  for (int i = 0; i < frames; ++i) {
    const auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  const std::uint32_t w = 1920, h = 1080;
  std::vector<std::uint8_t> src(std::size_t{w} * h * 4);
  std::mt19937 rng(1);
  // Text-like content: mostly flat background with busy glyph-sized blocks.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &src[(std::size_t{y} * w + x) * 4];
      const bool ink = ((x / 8) * 7 + (y / 16) * 3) % 5 == 0 && (rng() & 1);
      p[0] = ink ? 20 : 240, p[1] = ink ? 30 : 238, p[2] = ink ? 40 : 235, p[3] = 255;
    }
  const unsigned all = zelk::encoder::default_band_count();
  std::printf("convert: 1920x1080 BGRA -> I420, median ms per frame (%u bands = all on this machine)\n", all);
  for (auto [dw, dh] : {std::pair<std::uint32_t, std::uint32_t>{1920, 1080}, {1280, 720}}) {
    std::vector<std::uint8_t> y(std::size_t{dw} * dh), u(std::size_t{dw / 2} * (dh / 2)), v(u.size());
    for (unsigned bands : {1u, all}) {
      const double ms = ms_per_frame([&] { zelk::encoder::convert_frame(src, w, h, y, u, v, dw, dh, bands); }, 60);
      std::printf("  zelk %4ux%-4u %u band%s  %7.3f ms\n", dw, dh, bands, bands == 1 ? " " : "s", ms);
    }
  }
  std::vector<std::uint8_t> y(std::size_t{w} * h), u(std::size_t{w / 2} * (h / 2)), v(u.size());
  const double ms = ms_per_frame(
      [&] {
        libyuv::ARGBToI420(src.data(), static_cast<int>(w * 4), y.data(), static_cast<int>(w), u.data(),
                           static_cast<int>(w / 2), v.data(), static_cast<int>(w / 2), static_cast<int>(w),
                           static_cast<int>(h));
      },
      60);
  std::printf("  libyuv ARGBToI420 1920x1080 1 thread  %7.3f ms\n", ms);
}
