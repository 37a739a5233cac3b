// The video thread on a simulated clock: a fake screen whose changes are scripted in time, the real
// x264 encoder at a small size, and the queues drained at every capture round.
#include <gtest/gtest.h>

#include <map>

#include "encoder/tests/avdecode.hpp"
#include "log/log.hpp"
#include "video/video_thread.hpp"

namespace zelk::video {
namespace {

using namespace std::chrono_literals;
using Clock = VideoDeps::Clock;
using ms = std::chrono::milliseconds;
using capture::CaptureState;
using capture::FrameChange;

TEST(StreamRules, SizesAndBitRates) {
  struct SizeCase {
    std::uint32_t w, h, max;
    Size want;
  } sizes[] = {{2560, 1440, 1920, {1920, 1080}}, {1920, 1080, 1281, {1280, 720}}, {1366, 768, 1280, {1280, 718}},
               {1366, 768, 0, {1366, 768}},     {1365, 767, 0, {1364, 766}},    {1920, 1080, 1920, {1920, 1080}},
               {1920, 1080, 4000, {1920, 1080}},
               // A width below what an encoder opens is raised to it: 1..3 would give a 0x0 stream.
               {1920, 1080, 1, {16, 8}},        {1920, 1080, 3, {16, 8}},       {1920, 1080, 16, {16, 8}},
               {1920, 1080, 17, {16, 8}},       {12, 10, 1, {12, 10}}};
  for (const auto& c : sizes) EXPECT_EQ(streamed_size(c.w, c.h, c.max), c.want) << c.w << "x" << c.h << " " << c.max;
  struct RateCase {
    std::uint32_t kbps;
    bool av1;
    std::uint32_t shown, encoder;
  } rates[] = {{200, true, 150, 200}, {150, false, 150, 200}, {2000, false, 2000, 2000}, {2001, true, 1500, 1500},
               {50000, true, 37500, 37500}, {0, false, 0, 200}};
  for (const auto& c : rates) {
    EXPECT_EQ(stream_kbps(c.kbps, c.av1), c.shown) << c.kbps;
    EXPECT_EQ(encoder_kbps(stream_kbps(c.kbps, c.av1)), c.encoder) << c.kbps;
  }
}

TEST(VideoControl, CreationAndMonitorSelection) {
  auto c = VideoControl::create({0, 1280, 30, 2000, false});
  EXPECT_TRUE(c->key_frame_request);
  EXPECT_FALSE(c->stop_request || c->restart_request || c->thumbnail_request);
  EXPECT_FALSE(c->take_thumbnail());
  c->select_monitor(7);
  EXPECT_EQ(c->settings().monitor, 7u);
  EXPECT_TRUE(c->restart_request);
  c->put_thumbnail({1, 2});
  EXPECT_EQ(c->take_thumbnail(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_FALSE(c->take_thumbnail());
}

struct Sim;

// An event at a scripted time: it may change the screen (and says how), or only act on the world.
using Event = std::function<std::optional<Result<FrameChange>>(Sim&, CaptureState&)>;

struct SentFrame {
  ms at;
  ms duration;  // rounded down
  std::chrono::nanoseconds exact;
  bool key;
};

struct Sim {
  Clock::time_point t0 = Clock::time_point{} + 1000s;
  Clock::time_point now = t0;
  std::multimap<ms, Event> script;
  std::shared_ptr<VideoControl> control;
  sync::Receiver<EncodedFrame> frames_rx;
  sync::Receiver<VideoStreamInfo> infos_rx;
  bool reading = true;
  std::vector<SentFrame> frames;
  std::vector<std::pair<ms, VideoStreamInfo>> infos;
  std::vector<std::string> log;
  std::vector<ms> sleeps;
  std::vector<std::uint64_t> opens;
  std::vector<std::uint32_t> encoder_kbps_seen;
  std::vector<capture::MonitorInfo> monitors{{0, "A", 0, 0, 64, 48, true}, {1, "B", 64, 0, 96, 64, false}};
  std::optional<Error> encoder_error;
  std::optional<Error> capture_error;

  ms at() const { return std::chrono::duration_cast<ms>(now - t0); }

  void drain() {
    if (!reading) return;
    while (auto f = frames_rx.try_recv()) {
      const auto types = testing::nal_types(f->data);
      const bool key = std::find(types.begin(), types.end(), 5) != types.end();
      frames.push_back({at(), std::chrono::duration_cast<ms>(f->duration), f->duration, key});
    }
    while (auto i = infos_rx.try_recv()) infos.push_back({at(), *i});
  }

  Result<FrameChange> next_frame(std::uint32_t wait, CaptureState& st) {
    drain();
    const auto end = at() + ms(wait);
    // Give the thread its first picture at once, as a real screen would.
    if (!st.has_frame) {
      st.has_frame = true;
      return FrameChange::Picture;
    }
    while (!script.empty() && script.begin()->first <= end) {
      auto node = script.extract(script.begin());
      now = std::max(now, t0 + node.key());
      if (auto r = node.mapped()(*this, st)) {
        drain();
        return std::move(*r);
      }
    }
    now = t0 + end;
    drain();
    return FrameChange::Nothing;
  }
};

class SimGrabber final : public platform::ScreenGrabber {
 public:
  explicit SimGrabber(Sim& sim) : sim_(sim) {}
  Result<FrameChange> next_frame(std::uint32_t wait_ms, CaptureState& st) override { return sim_.next_frame(wait_ms, st); }

 private:
  Sim& sim_;
};

// Screen events.
Event picture_change() {
  return [](Sim&, CaptureState& st) -> std::optional<Result<FrameChange>> {
    for (auto& b : st.frame) b = static_cast<std::uint8_t>(b + 37);
    return FrameChange::Picture;
  };
}
Event pointer_move() {
  return [](Sim&, CaptureState& st) -> std::optional<Result<FrameChange>> {
    st.pointer_position.x = (st.pointer_position.x + 1) % 40;
    return FrameChange::Pointer;
  };
}
Event act(std::function<void(Sim&)> f) {
  return [f](Sim& s, CaptureState&) -> std::optional<Result<FrameChange>> {
    f(s);
    return std::nullopt;
  };
}

void run(Sim& sim, const VideoSettings& settings, ms stop_at) {
  sim.control = VideoControl::create(settings);
  auto [ftx, frx] = sync::make_channel<EncodedFrame>(2);
  auto [itx, irx] = sync::make_channel<VideoStreamInfo>(0);
  sim.frames_rx = std::move(frx);
  sim.infos_rx = std::move(irx);
  sim.script.emplace(stop_at, act([](Sim& s) { s.control->stop_request = true; }));
  VideoDeps deps;
  deps.now = [&] { return sim.now; };
  deps.sleep = [&](ms d) {
    sim.sleeps.push_back(d);
    sim.now += d;
    if (sim.at() >= stop_at) sim.control->stop_request = true;
  };
  deps.open_output = [&](std::uint64_t i) -> Result<capture::Capturer> {
    sim.opens.push_back(i);
    if (sim.capture_error) return *sim.capture_error;
    if (i >= sim.monitors.size()) return Error("monitör " + std::to_string(i) + " yok");
    CaptureState st;
    st.monitor = sim.monitors[i];
    st.staging_width = static_cast<std::uint32_t>(st.monitor.width);
    st.staging_height = static_cast<std::uint32_t>(st.monitor.height);
    st.frame.assign(std::size_t{st.staging_width} * st.staging_height * 4, 50);
    return capture::Capturer(std::move(st), std::make_unique<SimGrabber>(sim));
  };
  deps.open_encoder = [&](bool av1, std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                          std::uint32_t kbps) -> Result<encoder::VideoEncoder> {
    sim.encoder_kbps_seen.push_back(kbps);
    if (sim.encoder_error) return *sim.encoder_error;
    return encoder::open_encoder(av1, w, h, fps, kbps);
  };
  log::set_sink_for_tests([&](log::Level level, std::string_view target, std::string_view msg) {
    if (target == "zelk_host::video") sim.log.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(msg));
  });
  run_video_thread_with(deps, sim.control, std::move(ftx), std::move(itx));
  log::set_sink_for_tests(nullptr);
  sim.drain();
}

std::vector<std::tuple<long, long, bool>> timeline(const Sim& sim) {
  std::vector<std::tuple<long, long, bool>> out;
  for (const auto& f : sim.frames) out.emplace_back(f.at.count(), f.duration.count(), f.key);
  return out;
}

TEST(VideoThread, StillScreenSendsOneFramePerSecond) {
  Sim sim;
  run(sim, {0, 0, 30, 500, false}, 6500ms);
  // First frame at once (key); key frames scheduled at 1 s and 3 s; otherwise one per second of 1 s.
  const std::vector<std::tuple<long, long, bool>> want{
      {0, 33, true}, {1000, 1000, true}, {2100, 1000, false}, {3000, 900, true},
      {4100, 1000, false}, {5200, 1000, false}, {6300, 1000, false}};
  EXPECT_EQ(timeline(sim), want);
  for (std::size_t i = 4; i < sim.frames.size(); ++i) EXPECT_EQ(sim.frames[i].exact, 1s);
  ASSERT_EQ(sim.infos.size(), 1u);
  EXPECT_EQ(sim.infos[0].first, 0ms);  // before the first frame
  EXPECT_EQ(sim.infos[0].second.width, 64u);
  EXPECT_EQ(sim.infos[0].second.encoder, "x264 (H.264, yazılım)");
  EXPECT_EQ(sim.log.front(), "3 video: monitör 0 64x48 → 64x48 @30fps 500kbps (x264 (H.264, yazılım))");
  EXPECT_EQ(sim.log.back(), "3 video iş parçacığı bitti");
}

TEST(VideoThread, PointerMovesGiveFramesAtTheRate) {
  Sim sim;
  for (int t = 5; t < 1000; t += 5) sim.script.emplace(ms(t), pointer_move());
  run(sim, {0, 0, 20, 500, false}, 1000ms);
  // 20 fps: one frame every 50 ms, each carrying the time since the previous one.
  ASSERT_GE(sim.frames.size(), 19u);
  ASSERT_LE(sim.frames.size(), 21u);
  for (std::size_t i = 1; i < sim.frames.size(); ++i) {
    EXPECT_EQ(sim.frames[i].duration, sim.frames[i].at - sim.frames[i - 1].at) << i;
    EXPECT_GE(sim.frames[i].duration, 50ms) << i;
  }
}

TEST(VideoThread, FullQueueDropsAndTheNextFrameIsKey) {
  Sim sim;
  for (int t = 50; t < 2000; t += 50) sim.script.emplace(ms(t), picture_change());
  sim.script.emplace(1200ms, act([](Sim& s) { s.reading = false; }));
  sim.script.emplace(1600ms, act([](Sim& s) {
    s.reading = true;
    s.drain();
  }));
  run(sim, {0, 0, 10, 500, false}, 2000ms);
  // Two frames wait in the queue while nobody reads; the rest is dropped; a key frame follows.
  std::size_t first_after = 0;
  for (std::size_t i = 0; i < sim.frames.size(); ++i)
    if (sim.frames[i].at >= 1600ms) {
      first_after = i;
      break;
    }
  ASSERT_GT(first_after, 2u);
  EXPECT_EQ(sim.frames[first_after].at, 1600ms);  // the two that waited
  EXPECT_EQ(sim.frames[first_after + 1].at, 1600ms);
  EXPECT_TRUE(sim.frames[first_after + 2].key);
  EXPECT_FALSE(sim.frames[first_after + 3].key);
}

TEST(VideoThread, RestartCauses) {
  struct Case {
    const char* name;
    Event event;
    std::size_t infos;
    std::vector<ms> sleeps;
    std::vector<std::string> extra_log;  // lines besides the info lines and the end
  } cases[] = {
      {"quality change", act([](Sim& s) {
         s.control->update_settings([](VideoSettings& v) { v.max_width = 32; });
         s.control->restart_request = true;
       }),
       2, {}, {}},
      {"monitor change", act([](Sim& s) { s.control->select_monitor(1); }), 2, {}, {}},
      {"desktop size change",
       [](Sim&, CaptureState& st) -> std::optional<Result<FrameChange>> {
         st.staging_width = 32;
         st.frame.assign(32 * 48 * 4, 0);
         return FrameChange::Picture;
       },
       2, {}, {}},
      {"lost capture",
       [](Sim&, CaptureState&) -> std::optional<Result<FrameChange>> { return Result<FrameChange>(Error("yakalama kesildi: test")); },
       2, {50ms}, {"4 yakalama kesildi: test"}},
  };
  for (auto& c : cases) {
    Sim sim;
    sim.script.emplace(1500ms, c.event);
    run(sim, {0, 0, 30, 500, false}, 2500ms);
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sim.infos.size(), c.infos);
    EXPECT_EQ(sim.sleeps, c.sleeps);
    // The new stream's first frame comes after its info and is a key frame.
    const auto reopened = sim.infos[1].first;
    auto it = std::find_if(sim.frames.begin(), sim.frames.end(), [&](const SentFrame& f) { return f.at >= reopened; });
    ASSERT_NE(it, sim.frames.end());
    EXPECT_TRUE(it->key);
    std::vector<std::string> extra;
    for (const auto& l : sim.log)
      if (!l.starts_with("3 video")) extra.push_back(l);
    EXPECT_EQ(extra, c.extra_log);
  }
}

TEST(VideoThread, MissingMonitorStreamsMonitorZero) {
  Sim sim;
  run(sim, {3, 0, 30, 500, false}, 300ms);
  EXPECT_EQ(sim.opens, (std::vector<std::uint64_t>{3, 0}));
  ASSERT_EQ(sim.infos.size(), 1u);
  EXPECT_EQ(sim.infos[0].second.monitor.index, 0u);
  EXPECT_EQ(sim.control->settings().monitor, 3u);
  EXPECT_EQ(sim.log.size(), 2u);  // no line for the missing monitor
}

TEST(VideoThread, OpeningFailuresPauseAndRetry) {
  Sim enc_fail;
  enc_fail.encoder_error = Error("kodlayıcı yok", {"neden"});
  run(enc_fail, {0, 0, 30, 500, false}, 2500ms);
  EXPECT_EQ(enc_fail.sleeps, (std::vector<ms>{1000ms, 1000ms, 1000ms}));
  EXPECT_EQ(enc_fail.log.front(), "1 kodlayıcı açılamadı: kodlayıcı yok: neden");
  EXPECT_TRUE(enc_fail.infos.empty());

  // A width limit of one pixel streams the smallest picture an encoder opens, without retries.
  Sim tiny;
  run(tiny, {0, 1, 30, 500, false}, 1500ms);
  EXPECT_TRUE(tiny.sleeps.empty());
  ASSERT_FALSE(tiny.infos.empty());
  EXPECT_EQ(tiny.infos[0].second.width, 16u);
  EXPECT_EQ(tiny.infos[0].second.height, 12u);

  Sim cap_fail;
  cap_fail.capture_error = Error("monitör bulunamadı");
  run(cap_fail, {0, 0, 30, 500, false}, 1200ms);
  EXPECT_EQ(cap_fail.sleeps, (std::vector<ms>{500ms, 500ms, 500ms}));
  EXPECT_EQ(cap_fail.log.front(), "2 yakalayıcı açılamadı: monitör bulunamadı");
}

TEST(VideoThread, InfoLineShowsSettingsAsStored) {
  struct Case {
    VideoSettings s;
    const char* line;
    std::uint32_t encoder_kbps;
  } cases[] = {
      {{0, 0, 0, 150, false}, "3 video: monitör 0 64x48 → 64x48 @0fps 150kbps (x264 (H.264, yazılım))", 200},
      {{1, 64, 30, 2000, false}, "3 video: monitör 1 96x64 → 64x42 @30fps 2000kbps (x264 (H.264, yazılım))", 2000},
#ifdef ZELK_TEST_HOOKS
      {{0, 0, 30, 200, true}, "3 video: monitör 0 64x48 → 64x48 @30fps 150kbps (libaom AV1 (AV1, donanım))", 200},
#endif
  };
  for (const auto& c : cases) {
    Sim sim;
    run(sim, c.s, 100ms);
    EXPECT_EQ(sim.log.front(), c.line);
    EXPECT_EQ(sim.encoder_kbps_seen, std::vector<std::uint32_t>{c.encoder_kbps});
  }
  // fps 0 streams one frame per second.
  Sim slow;
  for (int t = 10; t < 3000; t += 10) slow.script.emplace(ms(t), picture_change());
  run(slow, {0, 0, 0, 500, false}, 3000ms);
  for (std::size_t i = 1; i < slow.frames.size(); ++i) EXPECT_GE(slow.frames[i].duration, 1000ms);
}

TEST(VideoThread, ThumbnailOnAStillScreen) {
  Sim sim;
  std::optional<std::vector<std::uint8_t>> got;
  ms asked{}, stored{};
  sim.script.emplace(2200ms, act([&](Sim& s) {
    s.control->clear_thumbnail();
    s.control->thumbnail_request = true;
    s.control->key_frame_request = true;
    asked = s.at();
  }));
  for (int t = 2201; t < 2500; ++t)
    sim.script.emplace(ms(t), act([&](Sim& s) {
      if (!got && (got = s.control->take_thumbnail())) stored = s.at();
    }));
  run(sim, {0, 0, 30, 500, false}, 2500ms);
  ASSERT_TRUE(got);
  EXPECT_LE(stored - asked, 100ms);
  EXPECT_EQ((*got)[0], 0xFF);
  EXPECT_EQ((*got)[1], 0xD8);
}

TEST(VideoThread, EndsWhenTheFrameReceiverIsGone) {
  Sim sim;
  sim.script.emplace(500ms, act([](Sim& s) { s.frames_rx.close(); }));
  run(sim, {0, 0, 30, 500, false}, 100000ms);
  EXPECT_LT(sim.at(), 2000ms);
  EXPECT_EQ(sim.log.back(), "3 video iş parçacığı bitti");
}

}  // namespace
}  // namespace zelk::video
