// The whole video path under X (run it with scripts/testenv/with-xvfb): capture, pointer, conversion
// and encoding of a 1920x1080 screen that another client keeps repainting, up to the encoded frame in
// the queue. Prints ms from the captured change to the queued frame (p50/p95), frames per second
// reached at fps 30 and 60, CPU seconds per second of the video path, and the peak memory.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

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

void run(std::uint32_t fps, std::chrono::seconds length) {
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
  auto control = video::VideoControl::create({0, 0, fps, 8000, false});
  auto [ftx, frx] = sync::make_channel<video::EncodedFrame>(2);
  auto [itx, irx] = sync::make_channel<video::VideoStreamInfo>(0);
  std::atomic<bool> stop_painter{false};
  double painter_cpu = 0;
  std::thread paint(painter, std::ref(stop_painter), std::ref(painter_cpu));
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
  paint.join();
  const double cpu = process_cpu_seconds() - cpu0 - painter_cpu - (thread_cpu_seconds() - main0);
  std::sort(latency.begin(), latency.end());
  const double span = std::chrono::duration<double>(last - first).count();
  std::printf("  fps %2u: %5.1f frames/s, capture->queue p50 %6.2f ms p95 %6.2f ms, CPU %.2f s/s, %.0f kbit/s\n", fps,
              latency.empty() ? 0 : (latency.size()) / std::max(span - 1, 0.001), latency.empty() ? 0 : latency[latency.size() / 2],
              latency.empty() ? 0 : latency[latency.size() * 95 / 100], cpu / wall, bytes * 8 / wall / 1000);
}

}  // namespace

int main() {
  std::printf("video_pipeline: 1920x1080 screen, no width limit, x264, 8000 kbit/s\n");
  run(30, std::chrono::seconds(6));
  run(60, std::chrono::seconds(6));
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("  peak memory (max RSS of the process): %.1f MiB\n", ru.ru_maxrss / 1024.0);
}
