// One received video unit as the decoders judge it before the codec reads it: the first byte picks the
// codec (even: H.264, odd: AV1), the rest is the unit. What the check lets through fits the picture and
// memory bounds in a format the viewer shows; a sequence it refuses is refused with one of the errors that
// end the session, and headers it cannot read drop their unit only (H.264: the units that refer to them).
#include <gst/gst.h>

#include "fuzz_support.hpp"
#include "sequence_check.hpp"
#include "zelk/rtc/decoder.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gst_init(nullptr, nullptr);
  return 0;
}

namespace {

// A sequence the check let through fits the picture and memory bounds in a format the viewer shows; one it
// refuses is refused with one of the errors that end the session.
zelk::Status judged(const zelk::rtc::SequenceFormat& f) {
  using namespace zelk::rtc;
  FUZZ_CHECK(f.pictures >= 2);
  auto st = judge(f);
  if (!st) {
    FUZZ_CHECK(is_over_limits(st.error()));
    return st;
  }
  FUZZ_CHECK(f.width * f.height <= DecoderLimits::kMaxPicturePixels);
  FUZZ_CHECK(sequence_bytes(f) <= DecoderLimits::kMaxPictureMemory);
  FUZZ_CHECK(f.luma_bits == 8);
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk::rtc;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> unit(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    // Each set lies within the unit under an id the codec allows; the slices that refer to one refused are
    // refused with its verdict.
    GstH264NalParser* parser = gst_h264_nal_parser_new();
    H264SetVerdicts verdicts;
    for (const H264SequenceSet& set : h264_sequences(parser, unit)) {
      FUZZ_CHECK(set.begin < set.end && set.end <= unit.size());
      FUZZ_CHECK(!set.id || *set.id < verdicts.size());
      zelk::Status verdict = set.format ? judged(*set.format) : zelk::Status(set.format.error());
      if (!set.format) FUZZ_CHECK(!is_over_limits(set.format.error()));
      if (set.id) verdicts[*set.id] = verdict;
    }
    (void)h264_slices_fit(parser, unit, verdicts);
    gst_h264_nal_parser_free(parser);
    return 0;
  }
  GstAV1Parser* parser = gst_av1_parser_new();
  const auto sequences = av1_sequences(parser, unit);
  gst_av1_parser_free(parser);
  if (!sequences) {
    FUZZ_CHECK(!is_over_limits(sequences.error()));
    return 0;
  }
  for (const SequenceFormat& f : *sequences) (void)judged(f);
  return 0;
}
