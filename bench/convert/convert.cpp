// BGRA to I420: ours on one thread against libyuv's ARGBToI420 on the same picture, the two
// alternating on every iteration so the machine's load falls on both alike, at 1920x1080 and 1280x720
// without scaling; then ms per frame over the band counts, for I420 and NV12, with and without scaling.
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
using zelk::encoder::ChromaLayout;
using zelk::encoder::YuvPlanes;

double time_ms(const std::function<void()>& f) {
  const auto a = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double ms_per_frame(const std::function<void()>& f, int frames) {
  f();  // warm caches and page in the planes
  std::vector<double> t;
  for (int i = 0; i < frames; ++i) t.push_back(time_ms(f));
  return median(t);
}

// Text-like content: mostly flat background with busy glyph-sized blocks.
std::vector<std::uint8_t> desktop(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> src(std::size_t{w} * h * 4);
  std::mt19937 rng(1);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &src[(std::size_t{y} * w + x) * 4];
      const bool ink = ((x / 8) * 7 + (y / 16) * 3) % 5 == 0 && (rng() & 1);
      p[0] = ink ? 20 : 240, p[1] = ink ? 30 : 238, p[2] = ink ? 40 : 235, p[3] = 255;
    }
  return src;
}

struct Frame {
  std::vector<std::uint8_t> y, u, v;
  Frame(std::uint32_t w, std::uint32_t h) : y(std::size_t{w} * h), u(std::size_t{w / 2} * (h / 2)), v(u.size()) {}
};

void against_libyuv(std::uint32_t w, std::uint32_t h, int iterations) {
  const auto src = desktop(w, h);
  Frame ours(w, h), theirs(w, h);
  auto zelk = [&] { zelk::encoder::convert_frame(src, w, h, ours.y, ours.u, ours.v, w, h, 1); };
  auto yuv = [&] {
    libyuv::ARGBToI420(src.data(), static_cast<int>(w * 4), theirs.y.data(), static_cast<int>(w), theirs.u.data(),
                       static_cast<int>(w / 2), theirs.v.data(), static_cast<int>(w / 2), static_cast<int>(w),
                       static_cast<int>(h));
  };
  zelk();
  yuv();
  std::vector<double> a, b, ratio;
  for (int i = 0; i < iterations; ++i) {
    double ta, tb;
    if (i % 2) {
      ta = time_ms(zelk), tb = time_ms(yuv);
    } else {
      tb = time_ms(yuv), ta = time_ms(zelk);
    }
    a.push_back(ta), b.push_back(tb), ratio.push_back(ta / tb);
  }
  // libyuv's luma is the same formula; its chroma rounds the 2x2 average differently, so it cannot
  // stand in for ours.
  std::size_t chroma_diff = 0;
  for (std::size_t i = 0; i < ours.u.size(); ++i) chroma_diff += (ours.u[i] != theirs.u[i]) + (ours.v[i] != theirs.v[i]);
  std::printf("  %4ux%-4u one thread: zelk %6.3f ms, libyuv ARGBToI420 %6.3f ms, ours/libyuv %.2f (median of the per-iteration ratios %.2f); "
              "luma bytes %s, chroma bytes differing %zu of %zu\n",
              w, h, median(a), median(b), median(a) / median(b), median(ratio), ours.y == theirs.y ? "the same" : "differ",
              chroma_diff, 2 * ours.u.size());
}

}  // namespace

int main() {
  std::printf("convert: BGRA -> I420, median ms per frame\n");
  against_libyuv(1920, 1080, 400);
  against_libyuv(1280, 720, 400);

  const std::uint32_t w = 1920, h = 1080;
  const auto src = desktop(w, h);
  const unsigned all = zelk::encoder::default_band_count();
  std::printf("1920x1080 source over the band counts (%u = all on this machine; bands on the worker pool, the caller taking bands too)\n", all);
  for (const auto& size : {std::pair<std::uint32_t, std::uint32_t>{1920, 1080}, {1280, 720}}) {
    // Named, not bound: the timed lambdas capture them, which clang 14 refuses for a binding.
    const std::uint32_t dw = size.first, dh = size.second;
    Frame f(dw, dh);
    std::vector<std::uint8_t> uv(std::size_t{dw} * (dh / 2));
    for (unsigned bands : {1u, 2u, 4u, all}) {
      const double i420 = ms_per_frame([&] { zelk::encoder::convert_frame(src, w, h, f.y, f.u, f.v, dw, dh, bands); }, 60);
      const double nv12 = ms_per_frame(
          [&] { zelk::encoder::convert_frame(src, w, h, YuvPlanes{f.y, uv, {}, ChromaLayout::Nv12}, dw, dh, bands); }, 60);
      std::printf("  zelk -> %4ux%-4u %u band%s  I420 %7.3f ms  NV12 %7.3f ms\n", dw, dh, bands, bands == 1 ? " " : "s", i420, nv12);
    }
  }
}
