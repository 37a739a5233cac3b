// What the viewer's H.264 decoder costs a picture, with the check of every picture it hands out (the
// marks in each new picture buffer and their compare after decoding) as the viewer runs it. A stream of
// numbered pictures (the test encoder's, a key frame a second) is encoded once, then decoded again and
// again by one decoder; prints the median of the rounds in ns a picture, wall clock and thread CPU.
//
// Usage: bench_h264_decode [width height [rounds]]   (1920 1080 15 by default)
// A change is measured side by side: run the binaries before and after it in turn, many pairs, and take
// the median of the pairs' ratios.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/encoders.hpp"
#include "zelk/rtc/decoder.hpp"
#include "zelk/rtc/runtime.hpp"

using namespace zelk::rtc;

namespace {

double thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int w = argc > 2 ? std::atoi(argv[1]) : 1920, h = argc > 2 ? std::atoi(argv[2]) : 1080;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
  constexpr int kPictures = 120;
  if (!initialize()) return 1;
  auto enc = test::VideoEncoder::h264(w, h, 30, 4000);
  std::vector<EncodedUnit> units;
  for (int i = 0; i < kPictures; ++i) {
    auto f = enc->encode(static_cast<std::uint32_t>(i), i % 30 == 0);
    EncodedUnit u;
    u.codec = VideoCodec::h264;
    u.data = std::move(f.data);
    u.keyframe = f.keyframe;
    units.push_back(std::move(u));
  }
  auto d = VideoDecoder::create(VideoCodec::h264);
  if (!d) return 1;
  std::vector<double> wall, cpu;
  for (int r = 0; r <= rounds; ++r) {
    int shown = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_ns();
    for (const auto& u : units) {
      auto p = (*d)->decode(u);
      if (p && *p) ++shown;
    }
    const double c1 = thread_cpu_ns();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    if (shown != kPictures) {
      std::fprintf(stderr, "round %d: %d of %d pictures shown\n", r, shown, kPictures);
      return 1;
    }
    if (r == 0) continue;  // the first round warms the decoder's pools
    wall.push_back(ns / kPictures);
    cpu.push_back((c1 - c0) / kPictures);
  }
  std::printf("h264 decode %dx%d: %.0f ns a picture (wall, median of %d rounds of %d), %.0f ns thread CPU\n", w, h,
              median(wall), rounds, kPictures, median(cpu));
  return 0;
}
