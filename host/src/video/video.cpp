#include "video/video.hpp"

#include <thread>

#include "encoder/convert.hpp"
#include "log/log.hpp"
#include "video/thumbnail.hpp"
#include "video/video_thread.hpp"
#include "zelk/thread.hpp"

namespace zelk::video {
namespace {

constexpr const char* kTarget = "zelk_host::video";
using namespace std::chrono_literals;
using Clock = VideoDeps::Clock;

enum class Next { Reopen, End };

// The pointer drawn into the captured picture for the time of one frame, the pixels it covered put
// back at the end of the scope: the picture is converted where it lies instead of being copied first.
class PointerOverlay {
 public:
  explicit PointerOverlay(capture::Capturer& cap) : cap_(cap) {
    if (!cap.pointer_visible || cap.pointer_shape.empty()) return;
    patch_ = capture::save_under_pointer(cap.frame, cap.staging_width, cap.staging_height, cap.pointer_shape_info,
                                         cap.pointer_position);
    capture::draw_pointer(cap.frame, cap.staging_width, cap.staging_height, cap.pointer_shape, cap.pointer_shape_info,
                          cap.pointer_position);
  }
  ~PointerOverlay() { capture::restore_under_pointer(cap_.frame, cap_.staging_width, patch_); }
  PointerOverlay(const PointerOverlay&) = delete;
  PointerOverlay& operator=(const PointerOverlay&) = delete;

 private:
  capture::Capturer& cap_;
  capture::PointerPatch patch_;
};

// One capture session: from open capture and encoder until a restart or the end of the thread.
class CaptureSession {
 public:
  CaptureSession(const VideoDeps& deps, VideoControl& control, sync::Sender<EncodedFrame>& frames)
      : deps_(deps), control_(control), frames_(frames) {}

  Next run(capture::Capturer& cap, encoder::VideoEncoder& enc, std::uint32_t fps) {
    const std::uint32_t w = cap.staging_width, h = cap.staging_height;
    const auto dw = static_cast<std::uint32_t>(enc.frame_width), dh = static_cast<std::uint32_t>(enc.frame_height);
    const auto interval = std::chrono::nanoseconds((1'000'000'000ull + fps / 2) / fps);
    const std::uint32_t f = thumbnail_factor(w);
    const std::chrono::seconds schedule[] = {1s, 3s};
    std::size_t next_key = 0;
    auto last = deps_.now() - interval;  // the first frame is due at once
    const auto start = deps_.now();
    bool dirty = true;
    for (;;) {
      if (control_.stop_request.load()) return Next::End;
      if (control_.restart_request.load()) return Next::Reopen;
      std::uint32_t wait_ms = 100;
      if (dirty) {
        const auto since = deps_.now() - last;
        wait_ms = since >= interval ? 0 : static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(interval - since).count());
      }
      auto change = cap.next_frame(wait_ms);
      if (!change) {
        ZLOG_DEBUG(kTarget, change.error().chain());
        deps_.sleep(50ms);
        return Next::Reopen;
      }
      dirty = dirty || *change != capture::FrameChange::Nothing;
      if (cap.staging_width != w || cap.staging_height != h) return Next::Reopen;  // desktop size changed
      const auto now = deps_.now();
      const auto elapsed = now > last ? now - last : Clock::duration::zero();
      if (next_key < std::size(schedule) && now - start >= schedule[next_key]) {
        control_.key_frame_request.store(true);
        ++next_key;
      }
      const bool over = elapsed > 1s;
      const bool kf = control_.key_frame_request.load();
      if (!cap.has_frame) continue;
      if (!(kf || over || (dirty && elapsed >= interval))) continue;

      if (control_.key_frame_request.exchange(false)) enc.request_key_frame();
      {
        const PointerOverlay pointer(cap);
        if (control_.thumbnail_request.exchange(false)) {
          auto jpeg = make_thumbnail(cap.frame, w, h, f);
          if (jpeg)
            control_.put_thumbnail(std::move(jpeg).value());
          else
            ZLOG_WARN(kTarget, "önizleme üretilemedi: ", jpeg.error().chain());
        }
        encoder::convert_frame(cap.frame, w, h, enc.planes(), dw, dh);
      }
      if (auto st = enc.encode(); !st) {
        ZLOG_WARN(kTarget, "kodlama hatası: ", st.error().chain());
      } else if (!enc.out_buffer.empty()) {
        // The access unit moves to the sender; the encoder's next one grows a buffer of its own size.
        EncodedFrame frame{std::move(enc.out_buffer), over ? std::chrono::nanoseconds(1s) : std::chrono::nanoseconds(elapsed),
                           enc.key_frame};
        enc.out_buffer.clear();
        switch (frames_.try_send(std::move(frame))) {
          case sync::SendResult::Closed:
            return Next::End;
          case sync::SendResult::Full:
            control_.key_frame_request.store(true);  // the viewer's decoder needs a fresh start
            break;
          case sync::SendResult::Ok:
            break;
        }
      }
      last = deps_.now();
      dirty = false;
    }
  }

 private:
  const VideoDeps& deps_;
  VideoControl& control_;
  sync::Sender<EncodedFrame>& frames_;
};

}  // namespace

std::shared_ptr<VideoControl> VideoControl::create(const VideoSettings& initial) {
  return std::make_shared<VideoControl>(initial);
}

void VideoControl::select_monitor(std::uint64_t index) {
  {
    std::lock_guard lock(settings_mutex_);
    settings_.monitor = index;
  }
  restart_request.store(true);
}

VideoSettings VideoControl::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void VideoControl::put_thumbnail(std::vector<std::uint8_t> jpeg) {
  std::optional<std::vector<std::uint8_t>> old;
  {
    std::lock_guard lock(thumbnail_mutex_);
    old = std::exchange(thumbnail_, std::move(jpeg));
  }
}

std::optional<std::vector<std::uint8_t>> VideoControl::take_thumbnail() {
  std::lock_guard lock(thumbnail_mutex_);
  return std::exchange(thumbnail_, std::nullopt);
}

void VideoControl::clear_thumbnail() {
  std::lock_guard lock(thumbnail_mutex_);
  thumbnail_.reset();
}

Size streamed_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_width) {
  // One macroblock: the smallest picture every encoder here opens. A tinier limit (from config.json, the
  // local API or a viewer) would give a 0x0 stream and an encoder retry every second.
  constexpr std::uint32_t kMinWidth = 16;
  if (max_width != 0 && max_width < kMinWidth) max_width = kMinWidth;
  Size s{w, h};
  if (max_width != 0 && w > max_width) s = {max_width, static_cast<std::uint32_t>(std::uint64_t{h} * max_width / w)};
  s.width &= ~1u;
  s.height &= ~1u;
  return s;
}

std::uint32_t stream_kbps(std::uint32_t bitrate_kbps, bool av1) {
  return av1 ? static_cast<std::uint32_t>(std::uint64_t{bitrate_kbps} * 3 / 4) : bitrate_kbps;
}

VideoDeps system_deps() {
  VideoDeps d;
  d.now = [] { return Clock::now(); };
  d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  d.open_output = [](std::uint64_t index) { return capture::open_output(index); };
  d.open_encoder = [](bool av1, std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t kbps) {
    return encoder::open_encoder(av1, w, h, fps, kbps);
  };
  return d;
}

void run_video_thread_with(const VideoDeps& deps, std::shared_ptr<VideoControl> control,
                           sync::Sender<EncodedFrame> frames, sync::Sender<VideoStreamInfo> infos) {
  CaptureSession session(deps, *control, frames);
  for (;;) {
    if (control->stop_request.load()) break;
    control->restart_request.store(false);
    const VideoSettings s = control->settings();
    auto cap = deps.open_output(s.monitor);
    if (!cap) cap = deps.open_output(0);  // the chosen monitor's error is not worth a line
    if (!cap) {
      ZLOG_WARN(kTarget, "yakalayıcı açılamadı: ", cap.error().chain());
      deps.sleep(500ms);
      continue;
    }
    const std::uint32_t w = cap->staging_width, h = cap->staging_height;
    const Size size = streamed_size(w, h, s.max_width);
    const std::uint32_t k = stream_kbps(s.bitrate_kbps, s.av1);
    const std::uint32_t fps = s.fps ? s.fps : 1;
    auto enc = deps.open_encoder(s.av1, size.width, size.height, fps, encoder_kbps(k));
    if (!enc) {
      ZLOG_ERROR(kTarget, "kodlayıcı açılamadı: ", enc.error().chain());
      deps.sleep(1s);
      continue;
    }
    ZLOG_INFO(kTarget, "video: monitör ", cap->monitor.index, " ", w, "x", h, " → ", size.width, "x", size.height, " @",
              s.fps, "fps ", k, "kbps (", enc->display_name, ")");
    infos.try_send(VideoStreamInfo{cap->monitor, enc->display_name, size.width, size.height});
    control->key_frame_request.store(true);
    if (session.run(*cap, *enc, fps) == Next::End) break;
  }
  ZLOG_INFO(kTarget, "video iş parçacığı bitti");
}

void run_video_thread(std::shared_ptr<VideoControl> control, sync::Sender<EncodedFrame> frames,
                      sync::Sender<VideoStreamInfo> infos) {
  VideoDeps deps = system_deps();
  // A stop cuts the wait before a capturer or encoder is tried again short: the session's end waits for
  // this thread.
  deps.sleep = [control](std::chrono::milliseconds d) { sleep_unless(control->stop_request, d); };
  run_video_thread_with(deps, std::move(control), std::move(frames), std::move(infos));
}

}  // namespace zelk::video
