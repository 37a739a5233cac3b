// The X client of the glass-to-glass benchmark (bench/e2e_latency/README.md). It keeps a moving window
// of text repainting at a display-like rate, so the host streams at its full frame rate, and it redraws
// a marker that encodes a sequence number at random times 100 to 200 ms apart, never locked to the
// host's frame clock. After each marker change has reached the X server (XSync) it prints
// "mark <seq> <CLOCK_REALTIME in ms>"; the viewer page reads the number back from the decoded frames.
// With --still it draws the marker and the window once and then changes nothing. With --typing the
// window stays still and only the marker changes, as a person typing into a quiet desktop changes it.
//
// Usage: bench_e2e_marker [--still | --typing] [--paint-hz N]
// Output: "ready <width> <height> <x> <y> <block> <bits>" once the first picture is drawn (the screen's
// size and where the marker is: `bits` blocks of `block` pixels from (x, y) carry the number, most
// significant bit first, and as many more carry its complement, so a half-updated marker is refused),
// then the "mark" lines.
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Macroblock-aligned blocks large enough to survive any bit rate the host picks.
constexpr int kMarkerX = 32, kMarkerY = 32, kBlock = 32, kBits = 12;
constexpr unsigned kModulus = 1u << kBits;

bool block_white(unsigned seq, int i) {
  const bool bit = (seq >> (kBits - 1 - i % kBits)) & 1u;
  return i < kBits ? bit : !bit;
}

double realtime_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A window of text moving across the lower part of the screen, as a scrolling document or a dragged
// window would change it; it stays clear of the marker's rows.
void paint_window(Display* d, Window root, GC gc, int width, int height, int n) {
  const int span_x = std::max(width - 540, 1), span_y = std::max(height - 620, 1);
  const int x = (n * 8) % span_x, y = 200 + (n * 3) % span_y;
  XSetForeground(d, gc, 0x203040 + (n % 64) * 0x010203);
  XFillRectangle(d, root, gc, x, y, 500, 350);
  XSetForeground(d, gc, 0xf0f0f0);
  for (int line = 0; line < 10; ++line) {
    char text[96];
    const int len = std::snprintf(text, sizeof text, "frame %d line %d: the quick brown fox jumps over the lazy dog", n, line);
    XDrawString(d, root, gc, x + 10, y + 30 + line * 16, text, len);
  }
}

void painter(std::atomic<bool>& stop, int hz) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  const Window root = DefaultRootWindow(d);
  const int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
  GC gc = XCreateGC(d, root, 0, nullptr);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / hz);
  auto next = std::chrono::steady_clock::now();
  for (int n = 0; !stop; ++n) {
    paint_window(d, root, gc, width, height, n);
    XFlush(d);
    next += period;
    std::this_thread::sleep_until(next);
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

void draw_marker(Display* d, Window root, GC gc, unsigned seq) {
  for (int i = 0; i < 2 * kBits; ++i) {
    XSetForeground(d, gc, block_white(seq, i) ? 0xffffff : 0x000000);
    XFillRectangle(d, root, gc, kMarkerX + i * kBlock, kMarkerY, kBlock, kBlock);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool still = false, typing = false;
  int paint_hz = 60;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--still")) {
      still = true;
    } else if (!std::strcmp(argv[i], "--typing")) {
      typing = true;
    } else if (!std::strcmp(argv[i], "--paint-hz") && i + 1 < argc) {
      paint_hz = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--still | --typing] [--paint-hz N]\n", argv[0]);
      return 2;
    }
  }
  XInitThreads();  // two connections, one per thread
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(d);
  const int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
  GC gc = XCreateGC(d, root, 0, nullptr);
  // A plain mid-grey desktop: the marker's blocks stand out against it and nothing else moves.
  XSetForeground(d, gc, 0x808080);
  XFillRectangle(d, root, gc, 0, 0, width, height);
  paint_window(d, root, gc, width, height, 0);
  unsigned seq = 0;
  draw_marker(d, root, gc, seq);
  XSync(d, False);
  std::printf("ready %d %d %d %d %d %d\n", width, height, kMarkerX, kMarkerY, kBlock, kBits);
  std::printf("mark %u %.3f\n", seq, realtime_ms());
  std::fflush(stdout);
  if (still) {
    for (;;) std::this_thread::sleep_for(1h);
  }

  std::atomic<bool> stop{false};
  std::thread paint;
  if (!typing) paint = std::thread(painter, std::ref(stop), paint_hz);
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int> gap_us(100'000, 200'000);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::microseconds(gap_us(rng)));
    seq = (seq + 1) % kModulus;
    draw_marker(d, root, gc, seq);
    XSync(d, False);  // the server has drawn it: from here on a capture sees it
    const double at = realtime_ms();
    std::printf("mark %u %.3f\n", seq, at);
    std::fflush(stdout);
  }
}
