#pragma once
// Software video decoders for the receiving side: FFmpeg's H.264 decoder and libdav1d for AV1. Both take
// the `EncodedUnit`s that `Peer` delivers and give pictures in I420.
//
// Threads: one decoder is used by one thread at a time (it is not thread-safe); decoding blocks for
// the time the codec needs, so run it on a decoding thread, not on a UI thread or an Asio strand.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/error.hpp"
#include "zelk/rtc/peer.hpp"

namespace zelk::rtc {

struct Picture {
  int width = 0;
  int height = 0;
  // Tightly packed planes: Y is width x height, U and V are ceil(width/2) x ceil(height/2).
  std::vector<std::uint8_t> y, u, v;
  std::uint32_t rtp_timestamp = 0;
};

// Counters in the names of the WebRTC inbound video statistics.
struct DecoderStats {
  std::uint64_t frames_decoded = 0;
  std::uint64_t key_frames_decoded = 0;
  std::uint64_t frames_dropped = 0;  // units the decoder refused
  int frame_width = 0;
  int frame_height = 0;
};

// What a decoder accepts from a stream, whatever the stream declares. A picture larger than
// `kMaxPicturePixels`, or a sequence whose pictures alive at once (its references, those held back for
// reordering, the one being decoded and the one handed out) would together need more than
// `kMaxPictureMemory` bytes in the chroma format and bit depth it declares, with the codec's tables and
// what the caller's `PictureBudget` holds, is refused before anything is allocated for it. So is a sequence in a format other than 8-bit 4:2:0 or 4:0:0, the only ones a
// `Picture` carries. A unit whose headers the check cannot read never reaches the codec either, which
// might read them; it is a unit not decoded, not a refusal of the stream.
struct DecoderLimits {
  static constexpr std::uint64_t kMaxPicturePixels = 8192ull * 8192;
  static constexpr std::uint64_t kMaxPictureMemory = 512ull << 20;
};

// What a caller keeps of a stream's pictures on their way to the screen. The decoder counts it with its
// own pictures and the codec's tables against `kMaxPictureMemory`, so the bound covers every buffer a
// picture costs from the depayloader to the screen.
struct PictureBudget {
  // Decoded pictures (8-bit I420 at the decoded size) held at once outside the decoder.
  std::uint64_t copies = 0;
  // An image made from a picture for the screen: its bytes a pixel, and the most pixels it has (it
  // follows the screen, not the picture, so it is counted at that size).
  std::uint64_t image_bytes_per_pixel = 0;
  std::uint64_t image_pixels = 0;
  // Buffers whose size does not follow the picture's: units queued on their way to the decoder.
  std::uint64_t fixed_bytes = 0;
};

// The messages of a decode error for a stream outside `DecoderLimits`. Such a stream keeps failing until
// the sender changes its sequence; the caller ends the session rather than retrying.
inline constexpr std::string_view kPictureTooLarge = "picture larger than the decoder accepts";
inline constexpr std::string_view kPictureNotShown = "picture format the viewer does not show";
inline bool is_over_limits(const Error& e) { return e.message() == kPictureTooLarge || e.message() == kPictureNotShown; }

class VideoDecoder {
 public:
  static Result<std::unique_ptr<VideoDecoder>> create(VideoCodec codec, PictureBudget budget = {});
  virtual ~VideoDecoder() = default;
  // One unit in, at most one picture out. Neither codec is asked to delay, but an H.264 stream that
  // declares reordering has its pictures held back by that many units. A unit the codec cannot decode
  // is an error and counts as dropped; the next key frame recovers. A unit whose sequence header
  // declares more than `DecoderLimits` fails with `kPictureTooLarge` (or, for a format outside them,
  // `kPictureNotShown`) and is not decoded; a picture decoded in a format outside them fails with
  // `kPictureNotShown` too. A unit with headers the check cannot read is a plain error, not decoded.
  // An H.264 picture is shown only when every macroblock of it was decoded and, in decoding order, so
  // was every picture back to an IDR picture the codec made whole: the pictures it may refer to.
  virtual Result<std::optional<Picture>> decode(const EncodedUnit& unit) = 0;
  // "FFmpeg (h264)" or "libdav1d": the statistics' decoderImplementation.
  virtual std::string name() const = 0;
  virtual DecoderStats stats() const = 0;
};

// Adds the decoder's counters to the "inbound-rtp" video report of `Peer::get_stats`.
void merge_decoder_stats(Json& reports, const std::string& decoder_name, const DecoderStats& stats);

}  // namespace zelk::rtc
