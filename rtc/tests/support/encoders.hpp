#pragma once
// Test-only encoders (x264, libaom realtime, libopus) that draw numbered frames: the frame number sits in
// sixteen 16x16 blocks in the top rows, so a receiver can read back which frame a picture is.
#include <cstdint>
#include <memory>
#include <vector>

namespace zelk::rtc::test {

struct EncodedFrame {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

class VideoEncoder {
 public:
  static std::unique_ptr<VideoEncoder> h264(int width, int height, int fps, int kbps);
  static std::unique_ptr<VideoEncoder> av1(int width, int height, int fps, int kbps);
  virtual ~VideoEncoder() = default;
  virtual EncodedFrame encode(std::uint32_t number, bool force_keyframe) = 0;
};

class OpusEncoder {
 public:
  OpusEncoder();
  ~OpusEncoder();
  std::vector<std::uint8_t> encode_20ms();  // a 440 Hz tone, 48 kHz stereo

 private:
  void* enc_;
  double phase_ = 0;
};

// The frame number drawn by the encoders, read from a decoded luma plane.
std::uint32_t read_frame_number(const std::uint8_t* luma, int stride);

}  // namespace zelk::rtc::test
