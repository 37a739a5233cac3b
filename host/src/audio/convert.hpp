#pragma once
// Turning the device's frames into 48 kHz interleaved stereo float: sample conversion and a plain
// linear resampler (no filtering; the state carries over from packet to packet within a run).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/audio.hpp"
#include "zelk/error.hpp"

namespace zelk::audio {

enum class SampleKind { Float32, Int16 };

// The device formats the thread can read: 32-bit float or 16-bit integer, at least one channel and a
// rate. Anything else gives "desteklenmeyen ses biçimi (<rate> Hz, <channels> kanal, <bits> bit)".
Result<SampleKind> check_format(const platform::LoopbackFormat& format);

struct StereoFrame {
  float left = 0;
  float right = 0;
  bool operator==(const StereoFrame&) const = default;
};

// Frame `index` of `data`: the first two channels (a mono device feeds both), 16-bit values scaled by
// 1/32768. Channels beyond the second are ignored.
StereoFrame convert_frame(const std::uint8_t* data, SampleKind kind, std::uint32_t channels, std::size_t index);

class Resampler {
 public:
  explicit Resampler(std::uint32_t rate);

  // Appends the 48 kHz left/right values that this input frame completes (none, one or more).
  void push(StereoFrame frame, std::vector<float>& out);
  bool passthrough() const { return passthrough_; }

 private:
  double step_;
  bool passthrough_;
  double position_ = 0;
  // A run starts from a frame of silence, so its first output is 0.
  float prev_left_ = 0;
  float prev_right_ = 0;
};

// Converts and resamples every frame of `packet` into `out`; silent or gap packets count as zeros.
void append_packet(const platform::LoopbackPacket& packet, SampleKind kind, std::uint32_t channels,
                   Resampler& resampler, std::vector<float>& out);

}  // namespace zelk::audio
