#pragma once
// The video thread with its clock, sleeps, capture and encoder injected, so its pacing and key-frame
// rules can be tested without waiting and without a screen.
#include <chrono>
#include <functional>

#include "capture/capture.hpp"
#include "encoder/encoder.hpp"
#include "video/video.hpp"

namespace zelk::video {

struct VideoDeps {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<Result<capture::Capturer>(std::uint64_t index)> open_output;
  std::function<Result<encoder::VideoEncoder>(bool av1, std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                                              std::uint32_t kbps)>
      open_encoder;
};

VideoDeps system_deps();

void run_video_thread_with(const VideoDeps& deps, std::shared_ptr<VideoControl> control,
                           sync::Sender<EncodedFrame> frames, sync::Sender<VideoStreamInfo> infos);

}  // namespace zelk::video
