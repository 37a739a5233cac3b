#pragma once
// The encoder-transform layer: one video encoder "transform" fed frames in its input layout (NV12 for
// the Windows transforms and x264), delivering raw H.264 (Annex B) or AV1 (OBU) bytes. On Linux the software H.264 transform is x264 and the hardware ones
// are VA-API encoders where a render node exists.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/codec.hpp"
#include "zelk/error.hpp"

namespace zelk::mf_video {

class MfEncoder {
 public:
  class Impl;

  // Finds a transform for `codec` of the given kind and sets it up for real-time screen streaming:
  // constant bit rate, low latency, no B frames, a key frame at least every fps·4 frames.
  static Result<MfEncoder> create(platform::VideoCodec codec, bool hardware, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_kbps);

  MfEncoder(MfEncoder&&) noexcept;
  MfEncoder& operator=(MfEncoder&&) noexcept;
  ~MfEncoder();

  // Feeds one frame (at least width·height·3/2 bytes in input_layout(); only that many are used) and
  // appends whatever the transform delivers to `out`; nothing appended is a normal outcome.
  Status encode(std::span<const std::uint8_t> nv12, std::vector<std::uint8_t>& out);
  // Makes the next frame an IDR/key frame where the transform can; failures are ignored.
  void force_key_frame();

  // Set when a delivered sample of the last encode() was a key frame.
  bool key_frame() const;
  // The picture layout encode() takes, so the conversion can write it directly.
  platform::ChromaLayout input_layout() const;
  const std::string& friendly_name() const;
  bool hardware() const;

 private:
  explicit MfEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::mf_video
