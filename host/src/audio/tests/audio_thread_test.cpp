// The sound thread's loop against a scripted device: what it logs, when it backs off, when it holds
// and releases the device, and what it sends.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "audio/opus_encoder.hpp"
#include "log/log.hpp"

namespace zelk::audio {
namespace {

using std::chrono::milliseconds;

// What happened to the scripted devices, shared by all of them.
struct DeviceLog {
  int opened = 0;
  int started = 0;
  int stopped = 0;
  int released = 0;
};

class FakeDevice final : public platform::LoopbackCapture {
 public:
  FakeDevice(platform::LoopbackFormat format, std::deque<std::vector<std::uint8_t>> packets, DeviceLog& log,
             const char* fail_when_empty)
      : format_(format), packets_(std::move(packets)), log_(log), fail_when_empty_(fail_when_empty) {}
  ~FakeDevice() override { ++log_.released; }

  const platform::LoopbackFormat& format() const override { return format_; }
  Status start() override {
    ++log_.started;
    return ok();
  }
  void stop() override { ++log_.stopped; }
  Result<std::size_t> next_packet_size() override {
    if (!polled_) {  // one packet per poll, like a device that fills between polls
      if (packets_.empty()) {
        if (fail_when_empty_) return Error(fail_when_empty_);
        return std::size_t{0};
      }
      polled_ = true;
      return frames(packets_.front());
    }
    polled_ = false;
    return std::size_t{0};
  }
  Result<platform::LoopbackPacket> get_packet() override {
    const auto& p = packets_.front();
    return platform::LoopbackPacket{p.data(), frames(p), false};
  }
  Status release_packet(std::size_t) override {
    packets_.pop_front();
    return ok();
  }

 private:
  std::size_t frames(const std::vector<std::uint8_t>& p) const { return p.size() / (format_.channels * format_.bits / 8); }
  platform::LoopbackFormat format_;
  std::deque<std::vector<std::uint8_t>> packets_;
  DeviceLog& log_;
  const char* fail_when_empty_;
  bool polled_ = false;
};

// 16-bit stereo sine frames.
std::vector<std::uint8_t> tone(std::size_t frames, double hz, double rate, std::size_t offset = 0) {
  std::vector<std::int16_t> s(frames * 2);
  for (std::size_t i = 0; i < frames; ++i)
    s[2 * i] = s[2 * i + 1] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * hz * (i + offset) / rate));
  std::vector<std::uint8_t> out(s.size() * 2);
  std::memcpy(out.data(), s.data(), out.size());
  return out;
}

struct Line {
  log::Level level;
  std::string text;
};

class AudioThread : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink_for_tests([this](log::Level level, std::string_view target, std::string_view message) {
      if (target == "zelk_host::audio") lines.push_back({level, std::string(message)});
    });
  }
  void TearDown() override { log::set_sink_for_tests(nullptr); }

  // Runs the thread body on this thread. `open` makes each device; `on_sleep` sees every sleep and
  // may flip the flags (the thread then reacts exactly as it would to the session's tasks).
  void run(std::function<platform::LoopbackOpenResult()> open, std::function<void(milliseconds)> on_sleep,
           std::size_t capacity = 25) {
    auto [tx, rx] = sync::make_channel<AudioPacket>(capacity);
    receiver = std::move(rx);
    AudioEnv env{std::move(open), [&](milliseconds d) {
                   sleeps.push_back(d.count());
                   on_sleep(d);
                 }};
    run_audio_thread(stop, enabled, std::move(tx), env);
  }

  std::function<platform::LoopbackOpenResult()> device(platform::LoopbackFormat format,
                                                       std::deque<std::vector<std::uint8_t>> packets,
                                                       const char* fail_when_empty = nullptr) {
    return [=, this] {
      ++devices.opened;
      return platform::LoopbackOpenResult{std::make_unique<FakeDevice>(format, packets, devices, fail_when_empty), {}};
    };
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
  }

  SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
  SharedFlag enabled = std::make_shared<std::atomic<bool>>(true);
  sync::Receiver<AudioPacket> receiver;
  std::vector<Line> lines;
  std::vector<long> sleeps;
  DeviceLog devices;
};

TEST_F(AudioThread, EveryFailedRunIsLoggedAndBacksOffTwoSeconds) {
  using Step = platform::LoopbackOpenStep;
  struct Case {
    std::function<platform::LoopbackOpenResult()> open;
    const char* line;
  };
  auto failing = [](Step step) {
    return [step] { return platform::LoopbackOpenResult{nullptr, {step, Error("Connection refused")}}; };
  };
  const Case cases[] = {
      {failing(Step::DeviceList), "ses yakalama: aygıt listesi: Connection refused"},
      {failing(Step::DefaultOutput), "ses yakalama: varsayılan çıkış aygıtı yok: Connection refused"},
      {failing(Step::Client), "ses yakalama: ses istemcisi: Connection refused"},
      {failing(Step::Loopback), "ses yakalama: loopback başlatılamadı: Connection refused"},
      {failing(Step::Other), "ses yakalama: Connection refused"},
      {device({false, 2, 48000, 24}, {}), "ses yakalama: desteklenmeyen ses biçimi (48000 Hz, 2 kanal, 24 bit)"},
      {device({true, 2, 48000, 32}, {}, "Connection terminated"), "ses yakalama: aygıt değişti: Connection terminated"},
  };
  for (const auto& c : cases) {
    lines.clear();
    sleeps.clear();
    stop->store(false);
    int back_offs = 0;
    run(c.open, [&](milliseconds d) {
      if (d == milliseconds(2000) && ++back_offs == 3) stop->store(true);
    });
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
      if (std::string(c.line).find("aygıt değişti") != std::string::npos)
        expected.push_back("ses aktarımı başladı (48000 Hz, 2 kanal)");
      expected.push_back(c.line);
    }
    expected.push_back("ses iş parçacığı bitti");
    EXPECT_EQ(texts(), expected) << c.line;
    EXPECT_EQ(lines[expected.size() - 2].level, log::Level::Debug);
    std::erase(sleeps, 10);
    EXPECT_EQ(sleeps, (std::vector<long>{2000, 2000, 2000})) << c.line;
  }
  // Failed devices are released but never stopped.
  EXPECT_EQ(devices.stopped, 0);
  EXPECT_EQ(devices.released, devices.opened);
}

TEST_F(AudioThread, SendsTwentyMillisecondPacketsOfTheResampledSound) {
  // 44.1 kHz: 5 packets of 441 frames give 2400 frames at 48 kHz: two whole Opus frames, the rest
  // waits and is lost when the run ends.
  std::deque<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 5; ++i) packets.push_back(tone(441, 1000, 44100, 441 * i));
  int polls = 0;
  run(device({false, 2, 44100, 16}, packets), [&](milliseconds d) {
    if (d == milliseconds(10) && ++polls == 12) stop->store(true);
  });
  EXPECT_EQ(texts(), (std::vector<std::string>{"ses aktarımı başladı (44100 Hz, 2 kanal)", "ses iş parçacığı bitti"}));
  EXPECT_EQ(devices.stopped, 1);
  EXPECT_EQ(devices.released, 1);

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  int count = 0;
  while (auto p = receiver.try_recv()) {
    ++count;
    ASSERT_FALSE(p->bytes.empty());
    ASSERT_LE(p->bytes.size(), kMaxPacketBytes);
    std::vector<float> pcm(5760 * 2);
    EXPECT_EQ(opus_decode_float(dec, p->bytes.data(), static_cast<int>(p->bytes.size()), pcm.data(), 5760, 0), 960);
  }
  opus_decoder_destroy(dec);
  EXPECT_EQ(count, 2);
}

TEST_F(AudioThread, FullQueueDropsAndClosedQueueEndsTheThread) {
  std::deque<std::vector<std::uint8_t>> packets(4, tone(960, 440, 48000));
  int polls = 0;
  run(device({false, 2, 48000, 16}, packets), [&](milliseconds d) {
    if (++polls == 3) {
      // Two packets were offered to a queue of one: the second was dropped without a word.
      auto first = receiver.try_recv();
      EXPECT_TRUE(first);
      EXPECT_FALSE(receiver.try_recv());
      receiver.close();
    }
    ASSERT_LT(polls, 50) << "the thread did not notice the closed queue";
  }, 1);
  EXPECT_FALSE(stop->load());
  EXPECT_EQ(texts(), (std::vector<std::string>{"ses aktarımı başladı (48000 Hz, 2 kanal)", "ses iş parçacığı bitti"}));
  EXPECT_EQ(devices.opened, 1);
  EXPECT_EQ(devices.stopped, 1);
}

TEST_F(AudioThread, SwitchOffReleasesTheDeviceAndSwitchOnOpensItAgain) {
  enabled->store(false);
  std::vector<std::string> events;
  int step = 0;
  run(device({true, 1, 48000, 32}, {}), [&](milliseconds d) {
    events.push_back(std::to_string(d.count()) + (devices.released < devices.opened ? " held" : " free"));
    switch (++step) {
      case 2: enabled->store(true); break;   // idle, idle, then capture
      case 4: enabled->store(false); break;  // two polls, then off
      case 6: stop->store(true); break;
    }
  });
  EXPECT_EQ(events, (std::vector<std::string>{"200 free", "200 free", "10 held", "10 held", "200 free", "200 free"}));
  EXPECT_EQ(devices.opened, 1);
  EXPECT_EQ(devices.stopped, 1);
  EXPECT_EQ(devices.released, 1);
  EXPECT_EQ(texts().back(), "ses iş parçacığı bitti");
}

}  // namespace
}  // namespace zelk::audio
