#include "audio/opus_encoder.hpp"

#include <opus/opus.h>

namespace zelk::audio {

void Encoder::Free::operator()(::OpusEncoder* e) const { opus_encoder_destroy(e); }

Result<Encoder> Encoder::create() {
  int err = OPUS_OK;
  ::OpusEncoder* raw = opus_encoder_create(kOpusRate, 2, OPUS_APPLICATION_AUDIO, &err);
  if (!raw || err != OPUS_OK) {
    if (raw) opus_encoder_destroy(raw);
    return Error(opus_strerror(err));
  }
  Encoder e;
  e.encoder_.reset(raw);
  opus_encoder_ctl(raw, OPUS_SET_COMPLEXITY(9));
  opus_encoder_ctl(raw, OPUS_SET_BITRATE(96000));
  return e;
}

Result<std::size_t> Encoder::encode(const float* pcm, std::span<std::uint8_t> out) {
  const opus_int32 n =
      opus_encode_float(encoder_.get(), pcm, kFrameSamples, out.data(), static_cast<opus_int32>(out.size()));
  if (n < 0) return Error(opus_strerror(n));
  return static_cast<std::size_t>(n);
}

}  // namespace zelk::audio
