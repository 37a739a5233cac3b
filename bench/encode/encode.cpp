// x264 as the software transform at 1080p and 720p on a text-like moving picture (scrolling text
// lines and a moving window): ms per frame p50/p95, bits per second and luma PSNR of the decoded
// stream, for the presets worth choosing from.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "encoder/convert.hpp"
#include "encoder/tests/avdecode.hpp"
#include "platform/linux/mf_video/transforms.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A page of "text": glyph-sized blocks of ink on a light background, two pages tall for scrolling.
std::vector<std::uint8_t> make_page(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> page(std::size_t{w} * h * 4);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t line = y / 18, col = x / 9;
      const bool in_glyph = (y % 18) >= 3 && (y % 18) < 15 && (x % 9) < 7 && ((line * 131 + col * 7) % 11) != 0 &&
                            (col % 60) < 52;
      const bool ink = in_glyph && ((x * 3 + y * 5 + line * 11 + col * 13 + (rng() % 2)) % 7) < 3;
      std::uint8_t* p = &page[(std::size_t{y} * w + x) * 4];
      p[0] = ink ? 30 : 250, p[1] = ink ? 30 : 248, p[2] = ink ? 30 : 245, p[3] = 255;
    }
  return page;
}

// Frame n of h rows: the page (2h rows) scrolled one line every 15 frames, and a window moving across.
void frame_at(const std::vector<std::uint8_t>& page, std::uint32_t w, std::uint32_t h, int n, std::vector<std::uint8_t>& out) {
  const std::uint32_t scroll = (n / 15 * 18) % (2 * h);  // a line scrolled every half second
  for (std::uint32_t y = 0; y < h; ++y)
    std::copy_n(&page[(std::size_t{(y + scroll) % (2 * h)} * w) * 4], std::size_t{w} * 4, &out[std::size_t{y} * w * 4]);
  const std::uint32_t wx = (n * 8) % (w - 400), wy = h / 4;
  for (std::uint32_t y = wy; y < wy + 300; ++y)
    for (std::uint32_t x = wx; x < wx + 400; ++x) {
      std::uint8_t* p = &out[(std::size_t{y} * w + x) * 4];
      p[0] = 180, p[1] = static_cast<std::uint8_t>(100 + (x - wx) / 4), p[2] = 40;
    }
}

struct Figures {
  double p50, p95, kbps, psnr;
};

Figures run(const char* preset, std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t kbps, int frames) {
  using namespace zelk;
  mf_video::StreamParams params{w, h, fps, kbps, preset};
  auto enc = mf_video::open_x264(params);
  if (!enc) {
    std::printf("open failed: %s\n", enc.error().chain().c_str());
    std::exit(1);
  }
  const auto page = make_page(w, 2 * h);
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4), y(std::size_t{w} * h), u(y.size() / 4), v(y.size() / 4), nv12;
  std::vector<std::uint8_t> out;
  std::vector<double> times;
  std::size_t bytes = 0;
  double se_sum = 0;
  std::size_t se_count = 0;
  testing::AvDecoder dec(AV_CODEC_ID_H264);
  for (int n = 0; n < frames; ++n) {
    frame_at(page, w, h, n, bgra);
    encoder::convert_frame(bgra, w, h, y, u, v, w, h);
    nv12.assign(y.begin(), y.end());
    for (std::size_t i = 0; i < u.size(); ++i) nv12.push_back(u[i]), nv12.push_back(v[i]);
    out.clear();
    const auto a = Clock::now();
    if (auto st = (*enc)->encode(nv12, out); !st) {
      std::printf("encode failed: %s\n", st.error().chain().c_str());
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    bytes += out.size();
    if (auto pic = dec.decode(out)) {
      for (std::size_t i = 0; i < y.size(); i += 7) {
        const double d = double(pic->y[i]) - y[i];
        se_sum += d * d;
        ++se_count;
      }
    }
  }
  std::sort(times.begin(), times.end());
  const double mse = se_sum / std::max<std::size_t>(se_count, 1);
  return {times[times.size() / 2], times[times.size() * 95 / 100], bytes * 8.0 / (frames / double(fps)) / 1000.0,
          mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99};
}

}  // namespace

int main() {
  std::printf("encode: x264 (zerolatency, baseline, VBV at the target rate), text-like moving picture, 30 fps\n");
  std::printf("  %-10s %-10s %7s %7s %9s %8s\n", "preset", "size", "p50 ms", "p95 ms", "kbit/s", "Y PSNR");
  for (const char* preset : {"ultrafast", "superfast", "veryfast"}) {
    for (auto [w, h, kbps] : {std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>{1920, 1080, 4000}, {1280, 720, 2000}}) {
      const auto f = run(preset, w, h, 30, kbps, 150);
      std::printf("  %-10s %4ux%-5u %7.2f %7.2f %9.0f %7.2fdB%s\n", preset, w, h, f.p50, f.p95, f.kbps, f.psnr,
                  std::string(preset) == zelk::mf_video::kX264Preset ? "  (chosen)" : "");
    }
  }
}
