// One received video unit as the decoders judge it before the codec reads it: the first byte picks the
// codec (even: H.264, odd: AV1), the rest is the unit. What the check lets through fits the picture and
// memory bounds in a format the viewer shows; a sequence it refuses is refused with one of the errors that
// end the session, and headers it cannot read drop their unit only.
#include <gst/gst.h>

#include "fuzz_support.hpp"
#include "sequence_check.hpp"
#include "zelk/rtc/decoder.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gst_init(nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk::rtc;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> unit(data + 1, size - 1);
  zelk::Result<std::vector<SequenceFormat>> sequences = std::vector<SequenceFormat>{};
  if (data[0] % 2 == 0) {
    GstH264NalParser* parser = gst_h264_nal_parser_new();
    sequences = h264_sequences(parser, unit);
    gst_h264_nal_parser_free(parser);
  } else {
    GstAV1Parser* parser = gst_av1_parser_new();
    sequences = av1_sequences(parser, unit);
    gst_av1_parser_free(parser);
  }
  if (!sequences) {
    FUZZ_CHECK(!is_over_limits(sequences.error()));
    return 0;
  }
  for (const SequenceFormat& f : *sequences) {
    FUZZ_CHECK(f.pictures >= 2);
    if (auto st = judge(f); !st) {
      FUZZ_CHECK(is_over_limits(st.error()));
      continue;
    }
    FUZZ_CHECK(f.width * f.height <= DecoderLimits::kMaxPicturePixels);
    FUZZ_CHECK(sequence_bytes(f) <= DecoderLimits::kMaxPictureMemory);
    FUZZ_CHECK(f.luma_bits == 8);
  }
  return 0;
}
