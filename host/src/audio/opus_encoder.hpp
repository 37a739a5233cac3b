#pragma once
// The sound thread's Opus encoder: 48 kHz stereo, general audio, 96 kbit/s, complexity 9; everything
// else at libopus's defaults. Made once per thread and kept across capture runs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zelk/error.hpp"

struct OpusEncoder;

namespace zelk::audio {

inline constexpr int kOpusRate = 48000;
inline constexpr int kFrameSamples = 960;  // 20 ms per channel
inline constexpr std::size_t kFrameValues = 2 * kFrameSamples;
inline constexpr std::size_t kMaxPacketBytes = 7662;

class Encoder {
 public:
  // The error holds libopus's own text.
  static Result<Encoder> create();

  // Encodes one frame of kFrameValues interleaved left/right values into `out`; the packet's length,
  // or libopus's error text.
  Result<std::size_t> encode(const float* pcm, std::span<std::uint8_t> out);

 private:
  struct Free {
    void operator()(::OpusEncoder* e) const;
  };
  std::unique_ptr<::OpusEncoder, Free> encoder_;
};

}  // namespace zelk::audio
