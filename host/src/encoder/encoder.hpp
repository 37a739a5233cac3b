#pragma once
// The video thread's encoder: the choice among the encoder transforms and OpenH264, and one uniform
// object that encodes the picture the thread has converted into one access unit.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "encoder/codec.hpp"
#include "encoder/convert.hpp"
#include "encoder/openh264.hpp"
#include "platform/mf_video.hpp"
#include "zelk/error.hpp"

namespace zelk::encoder {

using EncoderBackend = std::variant<mf_video::MfEncoder, std::unique_ptr<OpenH264Backend>>;

class VideoEncoder {
 public:
  static VideoEncoder create(EncoderBackend backend, VideoCodec codec, std::uint64_t width,
                             std::uint64_t height, std::string name);

  // The planes of `picture`, for the conversion to fill.
  YuvPlanes planes();

  // Encodes `picture` into out_buffer (cleared first) and sets key_frame; an empty out_buffer after
  // success means the encoder produced nothing for this frame.
  Status encode();
  void request_key_frame();

  std::string display_name;
  // The picture in the layout the backend takes (NV12 for x264, I420 for OpenH264 and libaom), so it
  // is converted straight into what the encoder reads: the luma plane, then the chroma.
  std::vector<std::uint8_t> picture;
  ChromaLayout layout = ChromaLayout::I420;
  std::vector<std::uint8_t> out_buffer;
  bool key_frame = false;  // out_buffer holds a key frame (an IDR, or an AV1 key frame)
  std::vector<std::uint8_t> header_cache;
  EncoderBackend backend;
  std::uint64_t frame_width = 0;
  std::uint64_t frame_height = 0;
  VideoCodec stream_codec = VideoCodec::H264;

 private:
  explicit VideoEncoder(EncoderBackend b) : backend(std::move(b)) {}
};

// Opens the encoder for an even-sized stream (fps >= 1, bitrate_kbps >= 200, AV1 already reduced).
Result<VideoEncoder> open_encoder(bool av1, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                  std::uint32_t bitrate_kbps);

// Whether the session may offer AV1; decided once per process (ZELK_CODEC=h264 turns it off, else the
// hardware AV1 probe), later calls answer at once. The first call may take seconds.
bool av1_available();
// Whether a hardware H.264 encoder works; probed once per process.
bool h264_hardware_available();
// Creates a hardware encoder at 640x360, 30 fps, 1000 kbit/s and feeds it up to six grey frames.
bool probe_hardware(VideoCodec codec);

// Post-processing of one access unit (exposed for tests). H.264: remembers the last SPS/PPS and puts
// them before an IDR that lacks them; returns whether the unit holds an IDR. AV1: remembers the last sequence header and inserts it into a
// key frame (`key_frame`: the transform reported one) that lacks it.
bool cache_h264_headers(std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& cache);
void cache_av1_headers(std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& cache, bool key_frame);

// The environment rules, read by open_encoder and av1_available (exposed for tests): the raw value of
// the variable when set and valid UTF-8, else nothing.
enum class EncoderPreference { Default, OpenH264, Software };
EncoderPreference encoder_preference();
bool codec_forced_h264();

}  // namespace zelk::encoder
