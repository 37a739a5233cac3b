#pragma once
// The transforms behind MfEncoder (private to this folder).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/mf_video.hpp"

namespace zelk::mf_video {

// The x264 preset, chosen with bench/encode: on text-like pictures at screen-sharing rates "veryfast"
// gains about 6 dB of luma PSNR over "superfast" and "ultrafast" for under 10 ms per 1080p frame.
inline constexpr const char* kX264Preset = "veryfast";

struct StreamParams {
  std::uint32_t width, height, fps, bitrate_kbps;
  const char* x264_preset = kX264Preset;  // the encode benchmark compares presets
};

class MfEncoder::Impl {
 public:
  virtual ~Impl() = default;
  // `frame` is exactly width·height·3/2 bytes in `layout`. Sets key_frame when a key frame was
  // delivered.
  virtual Status encode(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out) = 0;
  virtual void force_key_frame() = 0;

  std::string friendly_name;
  bool hardware = false;
  bool key_frame = false;
  platform::ChromaLayout layout = platform::ChromaLayout::Nv12;
  std::uint32_t width = 0, height = 0;
};

Result<std::unique_ptr<MfEncoder::Impl>> open_x264(const StreamParams& p);
#ifdef ZELK_TEST_HOOKS
Result<std::unique_ptr<MfEncoder::Impl>> open_aom_av1(const StreamParams& p);
#endif

}  // namespace zelk::mf_video
