#include "audio/convert.hpp"

#include <cmath>
#include <cstring>

#include "zelk/cat.hpp"

namespace zelk::audio {

Result<SampleKind> check_format(const platform::LoopbackFormat& f) {
  if (f.channels >= 1 && f.rate >= 1) {
    if (f.is_float && f.bits == 32) return SampleKind::Float32;
    if (!f.is_float && f.bits == 16) return SampleKind::Int16;
  }
  return Error(cat("desteklenmeyen ses biçimi (", f.rate, " Hz, ", f.channels, " kanal, ", f.bits, " bit)"));
}

namespace {

// Device buffers carry no alignment promise, so samples are copied out byte-wise.
float sample_at(const std::uint8_t* data, SampleKind kind, std::size_t position) {
  if (kind == SampleKind::Float32) {
    float v;
    std::memcpy(&v, data + position * sizeof v, sizeof v);
    return v;
  }
  std::int16_t v;
  std::memcpy(&v, data + position * sizeof v, sizeof v);
  return static_cast<float>(v) * (1.0f / 32768.0f);
}

}  // namespace

StereoFrame convert_frame(const std::uint8_t* data, SampleKind kind, std::uint32_t channels, std::size_t index) {
  const std::size_t base = index * channels;
  const float left = sample_at(data, kind, base);
  const float right = channels == 1 ? left : sample_at(data, kind, base + 1);
  return {left, right};
}

Resampler::Resampler(std::uint32_t rate)
    : step_(static_cast<double>(rate) / 48000.0), passthrough_(std::abs(step_ - 1.0) < 1e-9) {}

void Resampler::push(StereoFrame frame, std::vector<float>& out) {
  if (passthrough_) {
    out.push_back(frame.left);
    out.push_back(frame.right);
    return;
  }
  while (position_ <= 1.0) {
    const float t = static_cast<float>(position_);
    out.push_back(prev_left_ + (frame.left - prev_left_) * t);
    out.push_back(prev_right_ + (frame.right - prev_right_) * t);
    position_ += step_;
  }
  position_ -= 1.0;
  prev_left_ = frame.left;
  prev_right_ = frame.right;
}

void append_packet(const platform::LoopbackPacket& packet, SampleKind kind, std::uint32_t channels,
                   Resampler& resampler, std::vector<float>& out) {
  const bool silent = packet.silent || packet.data == nullptr;
  for (std::size_t i = 0; i < packet.frames; ++i)
    resampler.push(silent ? StereoFrame{} : convert_frame(packet.data, kind, channels, i), out);
}

}  // namespace zelk::audio
