// The decoding thread when the sender outruns it, and when the stream declares pictures beyond the
// decoder's limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "zelk/testing/proc_status.hpp"
#include "core/left_threads.hpp"
#include "core/video.hpp"
#include "support/encoders.hpp"

namespace zelk::app {
namespace {

using zelk::testing::rss_kib;

rtc::EncodedUnit unit(std::vector<std::uint8_t> data, bool key) {
  rtc::EncodedUnit u;
  u.codec = rtc::VideoCodec::h264;
  u.data = std::move(data);
  u.keyframe = key;
  return u;
}

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

TEST(VideoDecodeThread, AFloodTheDecoderCannotFollowStaysBoundedAndAsksForAKeyFrame) {
  VideoRenderer renderer;
  renderer.setSource(true);
  // The first picture holds the decoding thread, as a decoder that has fallen far behind would.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> held{false};
  QObject::connect(&renderer, &VideoRenderer::frameReady, [&](int, int) {
    held = true;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  });
  std::atomic<int> keyRequests{0};
  VideoDecodeThread thread(&renderer, {.keyframe_needed = [&] { keyRequests++; }, .refused = {}});
  auto enc = rtc::test::VideoEncoder::h264(320, 240, 30, 1000);
  thread.push(unit(enc->encode(0, true).data, true));
  ASSERT_TRUE(waitFor([&] { return held.load(); }));

  // 300 MB of delta units in 256 KB pieces.
  const long before = rss_kib();
  long growth = 0;
  std::size_t mostUnits = 0, mostBytes = 0;
  for (int i = 0; i < 1200; ++i) {
    thread.push(unit(std::vector<std::uint8_t>(256 * 1024, 0x5a), false));
    const auto s = thread.stats();
    mostUnits = std::max(mostUnits, s.queued_units);
    mostBytes = std::max(mostBytes, s.queued_bytes);
    if (i % 16 == 0) growth = std::max(growth, rss_kib() - before);
  }
  std::printf("300 MB of units behind a held decoder: RSS growth at most %ld KiB, at most %zu units / %zu bytes queued\n",
              growth, mostUnits, mostBytes);
  EXPECT_LE(mostUnits, VideoDecodeThread::kMaxQueuedUnits);
  EXPECT_LE(mostBytes, VideoDecodeThread::kMaxQueuedBytes);
  EXPECT_GE(keyRequests.load(), 1);
  EXPECT_LT(growth, 128 * 1024);

  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Deltas after the overflow wait for a key frame, each asking for it again; the key frame is decoded.
  const int asked = keyRequests;
  thread.push(unit(enc->encode(1, false).data, false));
  EXPECT_EQ(keyRequests.load(), asked + 1) << "a unit dropped while waiting for a key frame did not ask for one";
  thread.push(unit(enc->encode(2, true).data, true));
  ASSERT_TRUE(waitFor([&] { return thread.stats().counters.frames_decoded == 2; }));
  EXPECT_EQ(thread.stats().queued_units, 0u);
}

TEST(VideoDecodeThread, AStreamBeyondTheDecoderLimitsIsRefusedOnce) {
  VideoRenderer renderer;
  renderer.setSource(true);
  std::atomic<int> refusals{0};
  std::string reason;
  std::mutex m;
  VideoDecodeThread thread(&renderer, {.keyframe_needed = {}, .refused = [&](const Error& e) {
                                         std::lock_guard lock(m);
                                         reason = e.message();
                                         refusals++;
                                       }});
  // A temporal delimiter and a reduced still-picture sequence header that declares 65536x65536
  // pictures, no frame after it.
  const std::vector<std::uint8_t> seq{0x12, 0x00, 0x0a, 0x09, 0x18, 0x3f, 0xff, 0xff, 0xff, 0xff, 0xc0, 0x00, 0x80};
  auto av1 = [&](bool key) {
    rtc::EncodedUnit u = unit(seq, key);
    u.codec = rtc::VideoCodec::av1;
    return u;
  };
  thread.push(av1(true));
  ASSERT_TRUE(waitFor([&] { return refusals.load() == 1; }));
  thread.push(av1(true));
  thread.push(av1(false));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(refusals.load(), 1);
  std::lock_guard lock(m);
  EXPECT_EQ(reason, rtc::kPictureTooLarge);
}

// Units the codec cannot read end the stream only when they go on: a burst of them, as after a loss,
// faster than the time the sender has to answer a request for a key frame, is not a stream that never
// decodes.
TEST(VideoDecodeThread, ABurstOfUndecodableUnitsIsNotRefused) {
  VideoRenderer renderer;
  renderer.setSource(true);
  std::atomic<int> refusals{0}, keyRequests{0};
  VideoDecodeThread thread(&renderer, {.keyframe_needed = [&] { keyRequests++; }, .refused = [&](const Error&) { refusals++; }});
  const std::uint64_t burst = 3 * VideoDecodeThread::kBarrenUnits;
  for (std::uint64_t i = 0; i < burst; ++i) thread.push(unit(std::vector<std::uint8_t>{0, 0, 0, 1, 0x41, 0xff, 0x13}, false));
  ASSERT_TRUE(waitFor([&] { return thread.stats().counters.frames_dropped == burst; }));
  EXPECT_EQ(refusals.load(), 0);
  EXPECT_GE(keyRequests.load(), 1);
  // The next key frame is decoded as ever.
  auto enc = rtc::test::VideoEncoder::h264(320, 240, 30, 1000);
  thread.push(unit(enc->encode(0, true).data, true));
  ASSERT_TRUE(waitFor([&] { return thread.stats().counters.frames_decoded == 1; }));
  EXPECT_EQ(refusals.load(), 0);
}

// A retired decoding thread is let go by its owner at once and joined elsewhere: from the moment it is
// retired nothing more reaches the renderer or the events, whatever it was decoding, and the app's end
// (`LeftThreads::finish`) waits for it.
TEST(VideoDecodeThread, ARetiredThreadTouchesNothingAndIsJoinedElsewhere) {
  VideoRenderer renderer;
  renderer.setSource(true);
  std::atomic<int> events{0};
  auto thread = std::make_unique<VideoDecodeThread>(
      &renderer, VideoDecodeThread::Events{.keyframe_needed = [&] { events++; }, .refused = [&](const Error&) { events++; }});
  auto enc = rtc::test::VideoEncoder::h264(1280, 720, 30, 4000);
  thread->push(unit(enc->encode(0, true).data, true));
  ASSERT_TRUE(waitFor([&] { return renderer.picture() != nullptr; }));
  // Pictures still waiting, and broken units that would ask for a key frame.
  for (int i = 1; i < 40; ++i) thread->push(unit(enc->encode(i, false).data, false));
  for (int i = 0; i < 10; ++i) thread->push(unit(std::vector<std::uint8_t>{0, 0, 0, 1, 0x41, 0xff, 0x13}, false));
  VideoDecodeThread::retire(std::move(thread));
  const auto shown = renderer.picture();
  const int eventsThen = events.load();
  LeftThreads::instance().finish();
  EXPECT_EQ(LeftThreads::instance().pending(), 0);
  EXPECT_EQ(renderer.picture(), shown) << "a picture reached the renderer after the thread was retired";
  EXPECT_EQ(events.load(), eventsThen);
}

}  // namespace
}  // namespace zelk::app
