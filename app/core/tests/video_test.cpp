// The decoding thread when the sender outruns it, and when the stream declares pictures beyond the
// decoder's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelk/testing/proc_status.hpp"
#include "core/left_threads.hpp"
#include "core/video.hpp"
#include "log_to_temp.hpp"
#include "support/encoders.hpp"

namespace zelk::app {
namespace {

// This program's sessions and decoders write to the app log (why a session ended, a stream refused).
[[maybe_unused]] const auto* const kLog = ::testing::AddGlobalTestEnvironment(new testing::LogToTemp);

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

// The rule that refuses a stream from which nothing decodes, on a clock of the test's own: what counts
// toward it, what starts it again, and when it must hold back for a decoder that is only slow.
TEST(BarrenRule, RefusesOnlyAStreamFromWhichNothingDecodes) {
  using Clock = BarrenRule::Clock;
  enum What { start, done, drop };
  struct Step {
    int at;  // ms
    What what;
    bool key = false;      // done: a key frame; drop: units still wait for the decoder
    bool picture = false;  // done: a picture of the stream came out
    int n = 1;             // drop: units dropped at once
    int repeat = 1;        // the step again every `every` ms
    int every = 0;
    bool waiting = false;  // done: units still wait for the decoder
    bool broken = false;   // drop: a unit with packets lost on the way
    bool keyLost = false;  // drop: a unit with packets lost that carried the start of a key frame
    bool behind = false;   // drop: the viewer waits since its own queue overflowed
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int refusedAt;  // ms of the step the rule refuses at, -1 for never
  };
  const Case cases[] = {
      {"units the decoder cannot decode, 30 a second",
       {{0, done, true}, {33, done, false, false, 1, 300, 33}}, 5016},
      {"a burst of them faster than a key frame comes, then the stream stops",
       {{0, done, true}, {1, done, false, false, 1, 90, 5}}, -1},
      {"P units dropped before the decoder from the start, never a key frame",
       {{0, drop, false, false, 1, 300, 33}}, 5016},
      {"a key frame that fails, then a burst that overflows the queue and drops while waiting",
       {{0, done, true}, {10, drop, false, false, 61}, {43, drop, false, false, 1, 300, 33}}, 5026},
      {"a picture, then drops while waiting for a key frame that never comes (a slow viewer)",
       {{0, done, true, true}, {.at = 10, .what = drop, .n = 61, .behind = true},
        {.at = 43, .what = drop, .repeat = 600, .every = 33, .behind = true}}, -1},
      {"drops while the decoder works on a key frame for 8 s, which then decodes",
       {{0, start}, {.at = 300, .what = drop, .n = 61, .behind = true},
        {.at = 333, .what = drop, .repeat = 230, .every = 33, .behind = true}, {8000, done, true, true},
        {.at = 8033, .what = drop, .repeat = 300, .every = 33, .behind = true}}, -1},
      {"drops while the decoder works on a key frame for 8 s, which then fails",
       {{0, start}, {300, drop, false, false, 61}, {333, drop, false, false, 1, 230, 33}, {8000, done, true}}, 8000},
      {"drops while units wait for the decoder, then while it waits",
       {{0, drop, true, false, 1, 200, 33}, {6600, drop}}, 6600},
      {"a short gap while a key frame is on its way",
       {{0, drop, false, false, 1, 10, 33}, {330, done, true, true}, {363, done, false, true, 1, 300, 33}}, -1},
      {"a picture starts the count again",
       {{0, done, true}, {33, done, false, false, 1, 120, 33}, {4000, done, true, true}, {4033, done, false, false, 1, 120, 33}},
       -1},
      {"a key frame that fails after pictures makes the drops count again",
       {{0, done, true, true}, {100, done, true}, {133, drop, false, false, 1, 300, 33}}, 5116},
      {"a broken key frame finishes while a good one waits, which then decodes",
       {{0, done, true}, {33, done, false, false, 1, 150, 33}, {.at = 5016, .what = done, .key = true, .waiting = true},
        {5100, done, true, true}}, -1},
      {"a broken key frame finishes while another waits, which fails too",
       {{0, done, true}, {33, done, false, false, 1, 150, 33}, {.at = 5016, .what = done, .key = true, .waiting = true},
        {5100, done, true}}, 5100},
      {"a lossy path: every key frame loses packets, the whole units after them are dropped while waiting",
       {{.at = 0, .what = drop, .repeat = 10, .every = 1000, .broken = true, .keyLost = true},
        {33, drop, false, false, 1, 300, 33}}, -1},
      {"key frames with packets lost for good, no picture ever: the excuse runs out",
       {{.at = 0, .what = drop, .repeat = 60, .every = 1000, .broken = true, .keyLost = true},
        {33, drop, false, false, 1, 1800, 33}}, 35000},
      {"key frames that arrive whole and fail, among units with packets lost, which count too",
       {{.at = 0, .what = drop, .repeat = 10, .every = 1000, .broken = true}, {33, done, true, false, 1, 300, 33}}, 5000},
      {"key frames that arrive whole and fail, among key frames with packets lost",
       {{.at = 0, .what = drop, .repeat = 10, .every = 1000, .broken = true, .keyLost = true},
        {33, done, true, false, 1, 300, 33}}, 5049},
      {"one unit with packets lost, then units dropped while waiting for a key frame that never comes",
       {{.at = 0, .what = drop, .broken = true}, {33, drop, false, false, 1, 300, 33}}, 5016},
      {"every unit with packets lost, never a key frame",
       {{.at = 0, .what = drop, .repeat = 300, .every = 33, .broken = true}}, 5016},
      {"a key frame with packets lost, and no other after it: the units dropped count once its time is over",
       {{.at = 0, .what = drop, .broken = true, .keyLost = true}, {33, drop, false, false, 1, 400, 33}}, 10032},
      {"a key frame with packets lost, then one that arrives whole and fails: the drops count again",
       {{.at = 0, .what = drop, .broken = true, .keyLost = true}, {500, done, true},
        {533, drop, false, false, 1, 300, 33}}, 5516},
      // After the first picture as before it.
      {"a picture, then every unit with packets lost",
       {{0, done, true, true}, {.at = 33, .what = drop, .repeat = 300, .every = 33, .broken = true}}, 5049},
      {"a picture, then one unit with packets lost and units dropped while waiting for a key frame",
       {{0, done, true, true}, {.at = 33, .what = drop, .broken = true}, {66, drop, false, false, 1, 300, 33}}, 5049},
      {"a picture, then units the decoder cannot decode",
       {{0, done, true, true}, {33, done, false, false, 1, 300, 33}}, 5049},
      {"a picture, then a slow viewer's overflow, then a loss: the drops count from the loss on",
       {{0, done, true, true}, {.at = 10, .what = drop, .n = 61, .behind = true},
        {.at = 43, .what = drop, .repeat = 60, .every = 33, .behind = true}, {.at = 2000, .what = drop, .broken = true},
        {2033, drop, false, false, 1, 300, 33}}, 7016},
      {"a picture, then a still screen: nothing comes", {{0, done, true, true}}, -1},
      {"a picture, then units that decode now and then, a picture every 4 s",
       {{0, done, true, true}, {.at = 33, .what = drop, .repeat = 900, .every = 33, .broken = true},
        {.at = 4000, .what = done, .key = true, .picture = true, .repeat = 7, .every = 4000}}, -1},
      {"a picture, then broken key frames only: the excuse runs out as before the first picture",
       {{0, done, true, true}, {.at = 100, .what = drop, .repeat = 60, .every = 1000, .broken = true, .keyLost = true},
        {133, drop, false, false, 1, 1800, 33}}, 35100},
      {"a picture every 33 s among broken key frames: the excuse runs out all the same",
       {{.at = 0, .what = done, .key = true, .picture = true, .repeat = 4, .every = 33000},
        {.at = 100, .what = drop, .repeat = 120, .every = 1000, .broken = true, .keyLost = true},
        {133, drop, false, false, 1, 3600, 33}}, 38017},
      {"broken key frames for 20 s, then 6 s of pictures, then broken key frames again: a new excuse",
       {{.at = 0, .what = drop, .repeat = 20, .every = 1000, .broken = true, .keyLost = true},
        {33, drop, false, false, 1, 600, 33}, {20000, done, true, true}, {20033, done, false, true, 1, 180, 33},
        {.at = 26000, .what = drop, .repeat = 25, .every = 1000, .broken = true, .keyLost = true},
        {26033, drop, false, false, 1, 750, 33}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BarrenRule rule;
    const Clock::time_point t0{};
    int refusedAt = -1;
    std::vector<std::pair<int, const Step*>> timeline;
    for (const Step& s : c.steps)
      for (int i = 0; i < s.repeat; ++i) timeline.emplace_back(s.at + i * s.every, &s);
    std::stable_sort(timeline.begin(), timeline.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (const auto& [at, s] : timeline) {
      const Clock::time_point now = t0 + std::chrono::milliseconds(at);
      bool refused = false;
      switch (s->what) {
        case start: rule.started(); break;
        case done: refused = rule.finished(now, s->key, s->picture, s->waiting); break;
        case drop:
          refused = rule.dropped(now, static_cast<std::uint64_t>(s->n), s->key, !s->broken, s->keyLost, s->behind);
          break;
      }
      if (refused) {
        refusedAt = at;
        break;
      }
    }
    EXPECT_EQ(refusedAt, c.refusedAt);
  }
}

// Units the codec cannot read end the stream only when they go on: a burst of them, as after a loss,
// faster than the time the sender has to answer a request for a key frame, is not a stream that never
// decodes.
TEST(VideoDecodeThread, ABurstOfUndecodableUnitsIsNotRefused) {
  VideoRenderer renderer;
  renderer.setSource(true);
  std::atomic<int> refusals{0}, keyRequests{0};
  VideoDecodeThread thread(&renderer, {.keyframe_needed = [&] { keyRequests++; }, .refused = [&](const Error&) { refusals++; }});
  const std::uint64_t burst = 3 * BarrenRule::kUnits;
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

// Each unit a depayloader drops, with packets lost or while it waits for the key frame after them, asks
// for a key frame as one this thread drops does: the depayloader asks only once, at the gap, and that
// request or its answer may be lost on the way too. The peer keeps the pace; a flood of dropped units
// asks only now and then.
TEST(VideoDecodeThread, UnitsADepayloaderDropsAskForAKeyFrame) {
  VideoRenderer renderer;
  renderer.setSource(true);
  std::atomic<int> keyRequests{0};
  VideoDecodeThread thread(&renderer, {.keyframe_needed = [&] { keyRequests++; }, .refused = {}});
  thread.lost(false);
  EXPECT_EQ(keyRequests.load(), 1);
  // The depayloader goes on dropping the units after the gap: they ask again.
  EXPECT_TRUE(waitFor([&] {
    thread.lost(true);
    return keyRequests >= 3;
  }));
  const int asked = keyRequests;
  for (int i = 0; i < 10000; ++i) thread.lost(true);
  EXPECT_LT(keyRequests - asked, 1000) << "every dropped unit of a flood asked";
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
