// The whole video path under X (run it with scripts/testenv/with-xvfb; ZELK_XVFB_SCREEN picks the
// size): capture, pointer, conversion and encoding of the whole screen while a client keeps repainting
// it, up to the encoded frame in the queue. Prints ms from the captured change to the queued frame
// (p50/p95), frames per second reached at fps 30 and 60, CPU seconds per second of the video path, then
// the cost of each stage of one frame (capture, pointer composition, conversion, encoding), and the
// peak memory.
//
// Usage: bench_video_pipeline [--stages-only] [--no-painter] [--kbps N]
//   --stages-only  only the per-stage figures
//   --no-painter   another client changes the screen (bench/e2e_latency runs it with its marker client)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "encoder/convert.hpp"
#include "video/video_thread.hpp"

#include <X11/Xlib.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double process_cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

std::atomic<std::int64_t> g_change_ns{0};  // when the capture last delivered a change

class TimedGrabber final : public zelk::platform::ScreenGrabber {
 public:
  explicit TimedGrabber(std::unique_ptr<zelk::platform::ScreenGrabber> inner) : inner_(std::move(inner)) {}
  zelk::Result<zelk::capture::FrameChange> next_frame(std::uint32_t wait_ms, zelk::capture::CaptureState& st) override {
    auto r = inner_->next_frame(wait_ms, st);
    if (r && *r != zelk::capture::FrameChange::Nothing) {
      // The latest change is the one the next encode step starts from.
      g_change_ns.store(Clock::now().time_since_epoch().count());
    }
    return r;
  }

 private:
  std::unique_ptr<zelk::platform::ScreenGrabber> inner_;
};

// Repaints part of the root window every 5 ms: a moving "window" and lines of text.
void painter(std::atomic<bool>& stop, double& cpu) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  for (int n = 0; !stop; ++n) {
    XSetForeground(d, gc, 0x203040 + (n % 64) * 0x010203);
    XFillRectangle(d, root, gc, (n * 8) % 1400, 200 + (n * 3) % 400, 500, 350);
    XSetForeground(d, gc, 0xf0f0f0);
    for (int line = 0; line < 10; ++line) {
      char text[96];
      const int len = std::snprintf(text, sizeof text, "frame %d line %d: the quick brown fox jumps over the lazy dog", n, line);
      XDrawString(d, root, gc, 40 + (n * 8) % 1400, 230 + (n * 3) % 400 + line * 16, text, len);
    }
    XFlush(d);
    std::this_thread::sleep_for(5ms);
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
  cpu = thread_cpu_seconds();
}

struct Options {
  bool stages_only = false;
  bool painter = true;
  std::uint32_t kbps = 8000;
};

void run(const Options& opt, std::uint32_t fps, std::chrono::seconds length) {
  using namespace zelk;
  auto deps = video::system_deps();
  deps.open_output = [](std::uint64_t index) -> Result<capture::Capturer> {
    auto cap = capture::open_output(index);
    if (!cap) return cap;
    auto grabber = platform::open_grabber(cap->monitor);
    if (!grabber) return std::move(grabber).error();
    capture::CaptureState st = static_cast<capture::CaptureState&>(*cap);
    return capture::Capturer(std::move(st), std::make_unique<TimedGrabber>(std::move(grabber).value()));
  };
  auto control = video::VideoControl::create({0, 0, fps, opt.kbps, false});
  auto [ftx, frx] = sync::make_channel<video::EncodedFrame>(2);
  auto [itx, irx] = sync::make_channel<video::VideoStreamInfo>(0);
  std::atomic<bool> stop_painter{false};
  double painter_cpu = 0;
  std::thread paint;
  if (opt.painter) paint = std::thread(painter, std::ref(stop_painter), std::ref(painter_cpu));
  const double cpu0 = process_cpu_seconds(), main0 = thread_cpu_seconds();
  std::thread video([&, ftx = std::move(ftx), itx = std::move(itx)]() mutable {
    video::run_video_thread_with(deps, control, std::move(ftx), std::move(itx));
  });
  std::vector<double> latency;
  std::size_t bytes = 0;
  const auto t0 = Clock::now();
  Clock::time_point first{}, last{};
  while (Clock::now() - t0 < length) {
    auto f = frx.recv_for(100ms);
    if (!f) continue;
    const auto now = Clock::now();
    if (first == Clock::time_point{}) first = now;
    last = now;
    const std::int64_t at = g_change_ns.exchange(0);
    if (at && now - t0 > 1s) latency.push_back((now.time_since_epoch().count() - at) / 1e6);
    bytes += f->data.size();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  control->stop_request = true;
  video.join();
  stop_painter = true;
  if (paint.joinable()) paint.join();
  const double cpu = process_cpu_seconds() - cpu0 - painter_cpu - (thread_cpu_seconds() - main0);
  std::sort(latency.begin(), latency.end());
  const double span = std::chrono::duration<double>(last - first).count();
  std::printf("  fps %2u: %5.1f frames/s, capture->queue p50 %6.2f ms p95 %6.2f ms, CPU %.2f s/s, %.0f kbit/s\n", fps,
              latency.empty() ? 0 : (latency.size()) / std::max(span - 1, 0.001), latency.empty() ? 0 : latency[latency.size() / 2],
              latency.empty() ? 0 : latency[latency.size() * 95 / 100], cpu / wall, bytes * 8 / wall / 1000);
}

struct Spread {
  double p50, p95, mean;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], v[v.size() * 95 / 100], sum / v.size()};
}

// The video thread's steps for one frame, timed one by one on the same calls: the capture of a changed
// picture (damage read and the copy out of the X server), the pointer composition, the conversion into
// the layout the encoder takes and the encoding. Frames are taken at the frame rate,
// so the encoder's rate control sees the stream it sees in a session.
void stages(const Options& opt, std::uint32_t fps, std::chrono::seconds length) {
  using namespace zelk;
  auto cap = capture::open_output(0);
  if (!cap) {
    std::printf("  capture failed: %s\n", cap.error().chain().c_str());
    return;
  }
  const std::uint32_t w = cap->staging_width, h = cap->staging_height;
  auto enc = encoder::open_encoder(false, w, h, fps, opt.kbps);
  if (!enc) {
    std::printf("  encoder failed: %s\n", enc.error().chain().c_str());
    return;
  }
  std::atomic<bool> stop_painter{false};
  double painter_cpu = 0;
  std::thread paint;
  if (opt.painter) paint = std::thread(painter, std::ref(stop_painter), std::ref(painter_cpu));
  std::vector<double> grab, compose, convert, encode;
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
  const auto t0 = Clock::now();
  auto due = t0;
  std::size_t bytes = 0;
  const double cpu0 = thread_cpu_seconds();
  auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  while (Clock::now() - t0 < length) {
    std::this_thread::sleep_until(due);
    due += interval;
    // Wait for a change without timing the wait, then time the round that copies it.
    while (Clock::now() - t0 < length) {
      const auto a = Clock::now();
      auto r = cap->next_frame(0);
      if (!r) break;
      if (*r == capture::FrameChange::Picture) {
        grab.push_back(ms(a, Clock::now()));
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    // As the video thread does it: the pointer drawn into the captured picture, converted there, the
    // covered pixels put back (both ends of that count as composition).
    const auto b = Clock::now();
    capture::PointerPatch patch;
    if (cap->pointer_visible && !cap->pointer_shape.empty()) {
      patch = capture::save_under_pointer(cap->frame, w, h, cap->pointer_shape_info, cap->pointer_position);
      capture::draw_pointer(cap->frame, w, h, cap->pointer_shape, cap->pointer_shape_info, cap->pointer_position);
    }
    const auto c = Clock::now();
    encoder::convert_frame(cap->frame, w, h, enc->planes(), w, h);
    const auto d = Clock::now();
    capture::restore_under_pointer(cap->frame, w, patch);
    const auto d2 = Clock::now();
    if (!enc->encode()) break;
    const auto e = Clock::now();
    bytes += enc->out_buffer.size();
    if (b - t0 > 1s) {  // past the key frame and the encoder's first frames
      compose.push_back(ms(b, c) + ms(d, d2));
      convert.push_back(ms(c, d));
      encode.push_back(ms(d2, e));
    }
  }
  const double cpu = thread_cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  stop_painter = true;
  if (paint.joinable()) paint.join();
  const Spread g = spread(grab), p = spread(compose), v = spread(convert), e = spread(encode);
  std::printf("  stages %ux%u fps %2u (ms p50/p95/mean): capture %.2f/%.2f/%.2f compose %.2f/%.2f/%.2f "
              "convert %.2f/%.2f/%.2f encode %.2f/%.2f/%.2f; %.0f kbit/s, calling thread %.2f s/s\n",
              w, h, fps, g.p50, g.p95, g.mean, p.p50, p.p95, p.mean, v.p50, v.p95, v.mean, e.p50, e.p95, e.mean,
              bytes * 8 / wall / 1000, cpu / wall);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--stages-only")) {
      opt.stages_only = true;
    } else if (!std::strcmp(argv[i], "--no-painter")) {
      opt.painter = false;
    } else if (!std::strcmp(argv[i], "--kbps") && i + 1 < argc) {
      opt.kbps = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--stages-only] [--no-painter] [--kbps N]\n", argv[0]);
      return 2;
    }
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
  XCloseDisplay(d);
  std::printf("video_pipeline: %dx%d screen, no width limit, x264, %u kbit/s, %s\n", sw, sh, opt.kbps,
              opt.painter ? "painter every 5 ms" : "screen changed by another client");
  if (!opt.stages_only) {
    run(opt, 30, std::chrono::seconds(6));
    run(opt, 60, std::chrono::seconds(6));
  }
  stages(opt, 30, std::chrono::seconds(6));
  stages(opt, 60, std::chrono::seconds(6));
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("  peak memory (max RSS of the process): %.1f MiB\n", ru.ru_maxrss / 1024.0);
}
