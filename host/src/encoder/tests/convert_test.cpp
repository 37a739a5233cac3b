#include "encoder/convert.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace zelk::encoder {
namespace {

struct Planes {
  std::vector<std::uint8_t> y, u, v;
  Planes(std::uint32_t dw, std::uint32_t dh) : y(dw * dh), u(dw / 2 * (dh / 2)), v(dw / 2 * (dh / 2)) {}
  bool operator==(const Planes&) const = default;
};

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < p.size(); i += 4) {
    p[i] = b;
    p[i + 1] = g;
    p[i + 2] = r;
    p[i + 3] = 0x5a;  // never read
  }
  return p;
}

std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  return p;
}

// Straight from the formulas, pixel by pixel, without row buffers or bands.
Planes reference(const std::vector<std::uint8_t>& src, std::uint32_t w, std::uint32_t h, std::uint32_t dw,
                 std::uint32_t dh) {
  Planes out(dw, dh);
  auto px = [&](std::uint64_t x, std::uint64_t y, int c) { return int{src[(y * w + x) * 4 + c]}; };
  auto sample = [&](std::uint32_t x, std::uint32_t i, int c) {
    if (w == dw && h == dh) return px(x, i, c);
    const std::uint64_t x0 = std::uint64_t{x} * w / dw, x1 = std::min<std::uint64_t>((2ull * x + 1) * w / (2ull * dw), w - 1);
    const std::uint64_t y0 = std::uint64_t{i} * h / dh, y1 = std::min<std::uint64_t>((2ull * i + 1) * h / (2ull * dh), h - 1);
    return (px(x0, y0, c) + px(x1, y0, c) + px(x0, y1, c) + px(x1, y1, c)) / 4;
  };
  for (std::uint32_t i = 0; i < dh; ++i)
    for (std::uint32_t x = 0; x < dw; ++x)
      out.y[i * dw + x] = static_cast<std::uint8_t>((66 * sample(x, i, 2) + 129 * sample(x, i, 1) + 25 * sample(x, i, 0) + 128) / 256 + 16);
  for (std::uint32_t ci = 0; ci < dh / 2; ++ci)
    for (std::uint32_t c = 0; c < dw / 2; ++c) {
      int avg[3];
      for (int ch = 0; ch < 3; ++ch)
        avg[ch] = (sample(2 * c, 2 * ci, ch) + sample(2 * c + 1, 2 * ci, ch) + sample(2 * c, 2 * ci + 1, ch) +
                   sample(2 * c + 1, 2 * ci + 1, ch)) / 4;
      const int b = avg[0], g = avg[1], r = avg[2];
      const int u = -38 * r - 74 * g + 112 * b + 128, v = 112 * r - 94 * g - 18 * b + 128;
      out.u[ci * (dw / 2) + c] = static_cast<std::uint8_t>((u >> 8) + 128);
      out.v[ci * (dw / 2) + c] = static_cast<std::uint8_t>((v >> 8) + 128);
    }
  return out;
}

Planes convert(const std::vector<std::uint8_t>& src, std::uint32_t w, std::uint32_t h, std::uint32_t dw,
               std::uint32_t dh, unsigned bands) {
  Planes p(dw, dh);
  convert_frame(src, w, h, p.y, p.u, p.v, dw, dh, bands);
  return p;
}

// NV12 from the same conversion: the luma plane, then Cb and Cr interleaved; returned as I420 planes.
Planes convert_nv12(const std::vector<std::uint8_t>& src, std::uint32_t w, std::uint32_t h, std::uint32_t dw,
                    std::uint32_t dh, unsigned bands) {
  Planes p(dw, dh);
  std::vector<std::uint8_t> uv(std::size_t{dw} * (dh / 2));
  convert_frame(src, w, h, YuvPlanes{p.y, uv, {}, ChromaLayout::Nv12}, dw, dh, bands);
  for (std::size_t i = 0; i < p.u.size(); ++i) {
    p.u[i] = uv[2 * i];
    p.v[i] = uv[2 * i + 1];
  }
  return p;
}

TEST(Convert, ColoursGiveTheirStudioRangeValues) {
  struct Case {
    std::uint8_t r, g, b, y, u, v;
  } cases[] = {
      {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},    {255, 0, 0, 82, 90, 240},
      {0, 255, 0, 144, 54, 34},       {0, 0, 255, 41, 240, 110},  {128, 128, 128, 126, 128, 128},
  };
  for (const auto& c : cases) {
    for (auto [w, h, dw, dh] : {std::array<std::uint32_t, 4>{64, 64, 64, 64}, {1920, 1080, 1280, 720}}) {
      const auto p = convert(solid(w, h, c.r, c.g, c.b), w, h, dw, dh, 0);
      SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b) << " " << w << "->" << dw);
      EXPECT_EQ(p.y[0], c.y);
      EXPECT_EQ(p.y.back(), c.y);
      EXPECT_EQ(p.u[0], c.u);
      EXPECT_EQ(p.v.back(), c.v);
    }
  }
}

TEST(Convert, MatchesTheFormulasForEveryBandCount) {
  struct Case {
    std::uint32_t w, h, dw, dh;
  } cases[] = {
      {1920, 1080, 1280, 720},  // shrink
      {640, 360, 640, 360},     // same size: luma per pixel, chroma 2x2 averages
      {1365, 767, 1364, 766},   // odd source, no width limit: scaling path with x0 = x1
      {1366, 768, 1280, 718},
      {100, 62, 100, 62},       // below 64 rows: one band on the calling thread
      {1366, 768, 1366, 768},   // same size, a width that leaves a tail after the 16-pixel steps
      {2560, 1440, 1920, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "->" << c.dw << "x" << c.dh);
    const auto src = noise(c.w, c.h, c.w + c.h);
    const auto want = reference(src, c.w, c.h, c.dw, c.dh);
    for (unsigned bands : {1u, 3u, 6u, 8u}) {
      EXPECT_TRUE(convert(src, c.w, c.h, c.dw, c.dh, bands) == want) << bands << " bands";
      EXPECT_TRUE(convert_nv12(src, c.w, c.h, c.dw, c.dh, bands) == want) << bands << " bands, NV12";
    }
  }
}

TEST(Convert, EveryKernelTheProcessorRunsGivesTheSameBytes) {
  // Widths that end on each kernel's step and between them (64, 32 and single columns left over).
  const std::uint32_t widths[] = {1920, 1366, 1312, 96, 34, 2};
  const ConvertKernel best = best_convert_kernel();
  for (auto kernel : {ConvertKernel::portable, ConvertKernel::avx2, ConvertKernel::avx512}) {
    if (kernel > best) continue;
    limit_convert_kernel_for_tests(kernel);
    for (std::uint32_t w : widths) {
      SCOPED_TRACE(testing::Message() << "kernel " << static_cast<int>(kernel) << ", width " << w);
      const auto src = noise(w, 70, w);
      const auto want = reference(src, w, 70, w, 70);
      EXPECT_TRUE(convert(src, w, 70, w, 70, 3) == want);
      EXPECT_TRUE(convert_nv12(src, w, 70, w, 70, 3) == want);
    }
    // Luma rows starting anywhere in a cache line: the kernels may realign their stores.
    const std::uint32_t w = 1312;
    const auto src = noise(w, 40, 5);
    const auto want = reference(src, w, 40, w, 40);
    for (std::size_t offset : {0, 1, 2, 16, 50, 63}) {
      SCOPED_TRACE(testing::Message() << "kernel " << static_cast<int>(kernel) << ", luma offset " << offset);
      std::vector<std::uint8_t> y(offset + want.y.size() + 64);
      Planes got(w, 40);
      convert_frame(src, w, 40, std::span(y).subspan(offset, want.y.size()), got.u, got.v, w, 40, 1);
      got.y.assign(y.begin() + static_cast<std::ptrdiff_t>(offset), y.begin() + static_cast<std::ptrdiff_t>(offset + want.y.size()));
      EXPECT_TRUE(got == want);
    }
  }
  limit_convert_kernel_for_tests(best);
}

TEST(Convert, FramesConvertedAtOnceDoNotMix) {
  // Two video threads (a session and a benchmark, say) converting different pictures at the same time.
  const auto a = noise(1280, 720, 1), b = noise(1280, 720, 2);
  const auto want_a = convert(a, 1280, 720, 1280, 720, 1), want_b = convert(b, 1280, 720, 1280, 720, 1);
  bool same = true;
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) same &= convert(b, 1280, 720, 1280, 720, 8) == want_b;
  });
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(convert(a, 1280, 720, 1280, 720, 8) == want_a);
  other.join();
  EXPECT_TRUE(same);
}

TEST(Convert, BandSplit) {
  struct Case {
    std::uint32_t dh;
    unsigned n;
    std::vector<std::uint32_t> bounds;
  } cases[] = {
      {1080, 8, {0, 136, 272, 408, 544, 680, 816, 952, 1080}},
      {720, 6, {0, 120, 240, 360, 480, 600, 720}},
      {766, 4, {0, 192, 384, 576, 766}},
      {62, 8, {0, 62}},
      {1080, 1, {0, 1080}},
  };
  for (const auto& c : cases) EXPECT_EQ(band_bounds(c.dh, c.n), c.bounds) << c.dh << " rows, " << c.n;
}

}  // namespace
}  // namespace zelk::encoder
