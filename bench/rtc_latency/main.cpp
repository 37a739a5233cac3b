// Push-to-decoded latency of the WebRTC layer over loopback: the host role writes numbered frames at
// 30 fps, the viewer role decodes them (FFmpeg for H.264, libdav1d for AV1) and reads the number back.
// Prints p50/p95/max per size and codec, and the time from the offer to the first decoded picture.
// Run it in a private network namespace: scripts/testenv/with-netns build/bench/rtc_latency/bench_rtc_latency
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "support/encoders.hpp"
#include "support/loopback.hpp"
#include "zelk/rtc/decoder.hpp"

using namespace zelk::rtc;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void run(VideoCodec codec, int w, int h, int frames) {
  test::PairOptions options{codec, true};
  if (const char* jb = std::getenv("JB")) options.jitter_buffer = std::chrono::milliseconds(std::atoi(jb));
  test::LoopbackPair pair(options);
  auto decoder = VideoDecoder::create(codec);
  if (!decoder) {
    std::printf("decoder: %s\n", decoder.error().message().c_str());
    return;
  }
  std::mutex mu;
  std::map<std::uint32_t, clk::time_point> pushed;
  std::vector<double> latencies;
  std::vector<double> decode_ms;
  clk::time_point first_picture{};
  int wrong_size = 0;
  pair.on_media = [&](const EncodedUnit& unit) {
    if (unit.kind != MediaKind::video) return;
    auto t0 = clk::now();
    auto pic = (*decoder)->decode(unit);
    auto now = clk::now();
    if (!pic || !*pic) return;
    std::uint32_t n = test::read_frame_number((*pic)->y.data(), (*pic)->width);
    std::lock_guard lock(mu);
    decode_ms.push_back(ms(now - t0));
    if (first_picture == clk::time_point{}) first_picture = now;
    if ((*pic)->width != w || (*pic)->height != h) ++wrong_size;
    if (auto it = pushed.find(n); it != pushed.end()) latencies.push_back(ms(now - it->second));
  };
  auto start = clk::now();
  if (!pair.start() || !pair.wait_connected()) {
    std::printf("%s %dx%d: no connection\n", codec == VideoCodec::av1 ? "AV1" : "H264", w, h);
    return;
  }
  auto connected = clk::now();
  auto enc = codec == VideoCodec::av1 ? test::VideoEncoder::av1(w, h, 30, w >= 1920 ? 4000 : 2500)
                                      : test::VideoEncoder::h264(w, h, 30, w >= 1920 ? 6000 : 4000);
  int answered = 0;
  double encode_total = 0;
  clk::time_point first_push{};
  auto t0 = clk::now();
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(t0 + i * 33333us);
    int requests;
    {
      std::lock_guard lock(pair.seen.mu);
      requests = pair.seen.keyframe_requests;
    }
    auto te = clk::now();
    auto f = enc->encode(static_cast<std::uint32_t>(i), i == 0 || requests != answered);
    encode_total += ms(clk::now() - te);
    answered = requests;
    if (f.data.empty()) continue;
    {
      std::lock_guard lock(mu);
      pushed[static_cast<std::uint32_t>(i)] = clk::now();
    }
    if (first_push == clk::time_point{}) first_push = clk::now();
    (void)pair.host->write_video(f.data, 33ms, f.keyframe);
  }
  std::this_thread::sleep_for(500ms);
  std::lock_guard lock(mu);
  std::vector<double> l = latencies;
  std::sort(l.begin(), l.end());
  std::vector<double> d = decode_ms;
  std::sort(d.begin(), d.end());
  auto pct = [](const std::vector<double>& v, double p) {
    return v.empty() ? -1.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
  };
  std::printf("%-4s %4dx%-4d  frames %3d/%3d  latency ms p50 %6.2f  p95 %6.2f  max %7.2f   decode p50 %5.2f  "
              "encode avg %5.2f  connect %6.1f ms  first frame %6.1f ms after offer (%5.1f after first push)%s\n",
              codec == VideoCodec::av1 ? "AV1" : "H264", w, h, static_cast<int>(l.size()), frames, pct(l, 0.5),
              pct(l, 0.95), l.empty() ? -1.0 : l.back(), pct(d, 0.5), encode_total / frames, ms(connected - start),
              first_picture == clk::time_point{} ? -1.0 : ms(first_picture - start),
              first_picture == clk::time_point{} ? -1.0 : ms(first_picture - first_push),
              wrong_size ? "  WRONG SIZE" : "");
}

}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 150;
  std::printf("push-to-decoded latency over loopback, %d frames at 30 fps (encode not included)\n", frames);
  for (auto codec : {VideoCodec::h264, VideoCodec::av1})
    for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) run(codec, w, h, frames);
  return 0;
}
