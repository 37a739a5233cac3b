// The video thread on a private Xvfb (1920x1080): the stream a session would receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "encoder/tests/avdecode.hpp"
#include "log/log.hpp"
#include "video/video.hpp"

namespace zelk::video {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Received {
  Clock::duration at;
  EncodedFrame frame;
  bool idr;
};

bool has_idr_with_headers(const std::vector<std::uint8_t>& au) {
  const auto t = testing::nal_types(au);
  auto pos = [&](int type) { return std::find(t.begin(), t.end(), type) - t.begin(); };
  return pos(7) < pos(8) && pos(8) < pos(5) && pos(5) < std::ssize(t);
}

TEST(VideoThreadX11, StreamsTheScreen) {
  ASSERT_EQ(std::system("xsetroot -solid black"), 0);
  ASSERT_EQ(std::system("xdotool mousemove 1800 1000"), 0);
  std::mutex log_mutex;
  std::vector<std::string> lines;
  log::set_sink_for_tests([&](log::Level, std::string_view target, std::string_view msg) {
    std::lock_guard lock(log_mutex);
    if (target == "zelk_host::video") lines.emplace_back(msg);
  });

  auto control = VideoControl::create({0, 1280, 30, 2000, false});
  // Not structured bindings: the collecting lambda captures the receivers, which clang 14 refuses for one.
  auto frame_channel = sync::make_channel<EncodedFrame>(2);
  auto info_channel = sync::make_channel<VideoStreamInfo>(0);
  auto& ftx = frame_channel.first;
  auto& frx = frame_channel.second;
  auto& itx = info_channel.first;
  auto& irx = info_channel.second;
  std::thread thread(run_video_thread, control, std::move(ftx), std::move(itx));
  const auto t0 = Clock::now();
  testing::AvDecoder decoder(AV_CODEC_ID_H264);
  ASSERT_TRUE(decoder.ready());
  std::optional<testing::DecodedPicture> last_picture;

  // Collects frames until `until`, checking that each queued info came before the frames after it.
  std::vector<VideoStreamInfo> infos;
  std::vector<std::size_t> info_at;  // frames received before each info
  std::vector<Received> frames;
  auto collect = [&](Clock::duration until) {
    while (Clock::now() - t0 < until) {
      while (auto info = irx.try_recv()) {
        infos.push_back(*info);
        info_at.push_back(frames.size());
      }
      if (auto f = frx.recv_for(10ms)) {
        // The info of a capture session is queued before its first frame.
        while (auto info = irx.try_recv()) {
          infos.push_back(*info);
          info_at.push_back(frames.size());
        }
        auto pic = decoder.decode(f->data);
        EXPECT_TRUE(pic) << "frame " << frames.size() << " does not decode";
        if (pic) last_picture = std::move(pic);
        frames.push_back({Clock::now() - t0, *f, has_idr_with_headers(f->data)});
      }
    }
  };

  auto collect_for = [&](Clock::duration d) { collect(Clock::now() - t0 + d); };
  // Collects until `done` holds: what takes milliseconds on an idle machine may take seconds on a loaded one.
  auto collect_until = [&](const std::function<bool()>& done) {
    const auto end = Clock::now() + 30s;
    while (!done() && Clock::now() < end) collect_for(20ms);
  };

  // Still screen: a frame at once, key frames at 1 s and 3 s, and the unchanged picture again once a
  // second has passed without a frame, exactly 1 s long. On a loaded machine the first frames come
  // late, and a key frame may be what comes second or third.
  auto repeated = [&] {
    return frames.size() > 1 && std::any_of(frames.begin() + 1, frames.end(),
                                            [](const Received& r) { return r.frame.duration == 1s; });
  };
  collect(2500ms);
  collect_until([&] { return frames.size() >= 3 && repeated(); });
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(info_at[0], 0u);
  EXPECT_EQ(infos[0].monitor.index, 0u);
  EXPECT_EQ(infos[0].width, 1280u);
  EXPECT_EQ(infos[0].height, 720u);
  EXPECT_EQ(infos[0].encoder, "x264 (H.264, yazılım)");
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].idr);
  ASSERT_TRUE(last_picture);
  EXPECT_EQ(last_picture->width, 1280);
  EXPECT_EQ(last_picture->height, 720);
  EXPECT_LE(std::count_if(frames.begin(), frames.end(), [](const Received& r) { return r.at < 2500ms; }), 4);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_TRUE(repeated()) << "the still screen is not sent again after a second";
  for (const auto& r : frames) EXPECT_LE(r.frame.duration, 1s);
  {
    std::lock_guard lock(log_mutex);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "video: monitör 0 1920x1080 → 1280x720 @30fps 2000kbps (x264 (H.264, yazılım))");
  }

  // The pointer moves: frames follow it, sooner than the still screen's one a second, with the pointer
  // drawn where it is. One xdotool run moves the pointer 60 times, 15 ms apart, ending at (695, 400).
  // Another follows while fewer than eight such frames have come: a loaded machine encodes fewer a
  // second, and may start xdotool so late that a still screen's frame comes first.
  const std::size_t before_moving = frames.size();
  auto following = [&] {
    return std::count_if(frames.begin() + static_cast<std::ptrdiff_t>(before_moving), frames.end(),
                         [](const Received& r) { return r.frame.duration < 1s; });
  };
  const auto give_up = Clock::now() + 30s;
  std::size_t runs = 0;
  do {
    std::thread mover([] {
      std::string cmd = "xdotool";
      for (int i = 0; i < 60; ++i) cmd += " mousemove " + std::to_string(400 + 5 * i) + " 400 sleep 0.015";
      cmd += " mousemove 695 400";
      (void)std::system(cmd.c_str());
    });
    collect_for(700ms);
    mover.join();
    collect_for(300ms);
    ++runs;
  } while (following() < 8 && Clock::now() < give_up);
  const std::size_t moving = frames.size() - before_moving;
  EXPECT_GE(following(), 8) << "frames while the pointer moved";
  EXPECT_LE(moving, 40u * runs);
  // The pointer's tip is at (695, 400) on the screen, (463, 266) in the stream: something bright
  // lies just below and right of it on the black background (once a frame after the last move came).
  auto pointer_drawn = [&] {
    int bright = 0;
    for (int y = 266; y < 280; ++y)
      for (int x = 463; x < 475; ++x) bright += last_picture->y[static_cast<std::size_t>(y) * 1280 + x] > 100;
    return bright > 3;
  };
  ASSERT_TRUE(last_picture);
  collect_until(pointer_drawn);
  EXPECT_TRUE(pointer_drawn()) << "pointer not drawn";

  // A quality change: a new stream info, then an IDR at the new size.
  const std::size_t before_change = frames.size();
  control->update_settings([](VideoSettings& s) { s.max_width = 640; });
  control->restart_request = true;
  collect_until([&] { return infos.size() >= 2 && frames.size() > info_at[1]; });
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1].width, 640u);
  EXPECT_EQ(infos[1].height, 360u);
  ASSERT_GT(frames.size(), info_at[1]);
  EXPECT_GE(info_at[1], before_change);
  EXPECT_TRUE(frames[info_at[1]].idr);
  EXPECT_EQ(last_picture->width, 640);

  control->stop_request = true;
  thread.join();
  log::set_sink_for_tests(nullptr);
  EXPECT_EQ(lines.back(), "video iş parçacığı bitti");
  EXPECT_TRUE(frx.closed() || frx.try_recv());
}

}  // namespace
}  // namespace zelk::video
