#pragma once
// The session's picture stream: the shared control record, what the video thread reports and hands
// over, and the thread body itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/monitor.hpp"
#include "sync/channel.hpp"

namespace zelk::video {

struct VideoSettings {
  std::uint64_t monitor = 0;       // not range-checked; a missing monitor streams monitor 0
  std::uint32_t max_width = 0;     // 0: no limit
  std::uint32_t fps = 0;           // 0 is used as 1
  std::uint32_t bitrate_kbps = 0;  // AV1 uses three quarters of it
  bool av1 = false;
  bool operator==(const VideoSettings&) const = default;
};

// Shared by the session's tasks and the video thread. The two mutexes are never held together and
// never across a wait; the flags are raised by storing true and taken with an exchange.
class VideoControl {
 public:
  static std::shared_ptr<VideoControl> create(const VideoSettings& initial);

  // Stores the monitor index (unchecked) and asks for a restart.
  void select_monitor(std::uint64_t index);

  VideoSettings settings() const;
  // Applies `change` to the settings under their lock (the session's "quality" message).
  template <class F>
  void update_settings(F&& change) {
    std::lock_guard lock(settings_mutex_);
    change(settings_);
  }

  // The last thumbnail (a JPEG); the video thread replaces it, the session empties and takes it.
  void put_thumbnail(std::vector<std::uint8_t> jpeg);
  std::optional<std::vector<std::uint8_t>> take_thumbnail();
  void clear_thumbnail();

  std::atomic<bool> key_frame_request{true};
  std::atomic<bool> stop_request{false};
  std::atomic<bool> restart_request{false};
  std::atomic<bool> thumbnail_request{false};

  explicit VideoControl(const VideoSettings& s) : settings_(s) {}

 private:
  mutable std::mutex settings_mutex_;
  VideoSettings settings_;
  std::mutex thumbnail_mutex_;
  std::optional<std::vector<std::uint8_t>> thumbnail_;
};

struct EncodedFrame {
  std::vector<std::uint8_t> data;  // one access unit (H.264 Annex B or AV1 OBUs), never empty
  std::chrono::nanoseconds duration{0};  // since the previous handover; exactly 1 s after a pause
  bool key_frame = false;                // as the encoder reported it
};

struct VideoStreamInfo {
  capture::MonitorInfo monitor;  // the monitor actually captured
  std::string encoder;           // the encoder's display name
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// Body of the "zelk-video" thread: streams until `stop_request` or until the frame queue's receiver
// is gone. Frames are offered without waiting (a full queue drops the frame and asks for a key frame);
// one VideoStreamInfo precedes the first frame of every capture session.
void run_video_thread(std::shared_ptr<VideoControl> control, sync::Sender<EncodedFrame> frames,
                      sync::Sender<VideoStreamInfo> infos);

// The streamed size for a captured W×H: limited to max_width (0: none), both rounded down to even.
struct Size {
  std::uint32_t width, height;
  bool operator==(const Size&) const = default;
};
Size streamed_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_width);
// The bit rate the stream announces (three quarters for AV1); the encoder gets at least 200.
std::uint32_t stream_kbps(std::uint32_t bitrate_kbps, bool av1);
inline std::uint32_t encoder_kbps(std::uint32_t k) { return k < 200 ? 200 : k; }

}  // namespace zelk::video
