// The decoders against streams whose sequence headers declare more than a viewer can hold: they must
// refuse them before allocating, and still decode streams inside the limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "zelk/testing/proc_status.hpp"
#include "support/encoders.hpp"
#include "zelk/rtc/decoder.hpp"

namespace zelk::rtc {
namespace {

using zelk::testing::rss_kib;
using zelk::testing::peak_rss_kib;

// An exp-Golomb bit writer for hand-made H.264 parameter sets and slices.
class Bits {
 public:
  void u(int n, std::uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(std::uint64_t v) {
    const std::uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    u(len + 1, x);
  }
  void se(std::int64_t v) { ue(v > 0 ? 2 * v - 1 : -2 * v); }
  void bit(int b) {
    if (fill_ == 0) out_.push_back(0);
    if (b) out_.back() |= 0x80 >> fill_;
    fill_ = (fill_ + 1) % 8;
  }
  // With trailing bits: a one, then zeros up to the byte boundary.
  std::vector<std::uint8_t> bytes() {
    bit(1);
    fill_ = 0;
    return out_;
  }
  // The same as an H.264 NAL unit: emulation prevention and a start code in front.
  std::vector<std::uint8_t> nal(std::uint8_t header) {
    bytes();
    std::vector<std::uint8_t> n{0, 0, 0, 1, header};
    int zeros = 0;
    for (std::uint8_t b : out_) {
      if (zeros >= 2 && b <= 3) {
        n.push_back(3);
        zeros = 0;
      }
      n.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return n;
  }

 private:
  std::vector<std::uint8_t> out_;
  int fill_ = 0;
};

// A baseline stream of the given size: parameter sets, one intra picture of flat DC macroblocks, then
// reference P pictures of skipped macroblocks. FFmpeg decodes it and keeps `refs` references.
struct H264Stream {
  int width, height, refs;

  std::vector<std::uint8_t> key() const {
    Bits sps;
    sps.u(8, 66);     // baseline
    sps.u(8, 0xc0);   // constraint_set0/1
    sps.u(8, 52);     // level 5.2
    sps.ue(0);        // seq_parameter_set_id
    sps.ue(0);        // log2_max_frame_num_minus4
    sps.ue(2);        // pic_order_cnt_type: output order is decoding order
    sps.ue(refs);     // max_num_ref_frames
    sps.u(1, 0);      // gaps_in_frame_num_value_allowed_flag
    sps.ue(width / 16 - 1);
    sps.ue(height / 16 - 1);
    sps.u(1, 1);      // frame_mbs_only_flag
    sps.u(1, 1);      // direct_8x8_inference_flag
    sps.u(1, 0);      // frame_cropping_flag
    sps.u(1, 0);      // vui_parameters_present_flag
    Bits pps;
    pps.ue(0);        // pic_parameter_set_id
    pps.ue(0);        // seq_parameter_set_id
    pps.u(1, 0);      // CAVLC
    pps.u(1, 0);      // bottom_field_pic_order_in_frame_present_flag
    pps.ue(0);        // num_slice_groups_minus1
    pps.ue(0);        // num_ref_idx_l0_default_active_minus1
    pps.ue(0);        // num_ref_idx_l1_default_active_minus1
    pps.u(1, 0);      // weighted_pred_flag
    pps.u(2, 0);      // weighted_bipred_idc
    pps.se(0);        // pic_init_qp_minus26
    pps.se(0);        // pic_init_qs_minus26
    pps.se(0);        // chroma_qp_index_offset
    pps.u(1, 1);      // deblocking_filter_control_present_flag
    pps.u(1, 0);      // constrained_intra_pred_flag
    pps.u(1, 0);      // redundant_pic_cnt_present_flag
    Bits idr;
    idr.ue(0);        // first_mb_in_slice
    idr.ue(7);        // I, whole picture
    idr.ue(0);        // pic_parameter_set_id
    idr.u(4, 0);      // frame_num
    idr.ue(0);        // idr_pic_id
    idr.u(1, 0);      // no_output_of_prior_pics_flag
    idr.u(1, 0);      // long_term_reference_flag
    idr.se(0);        // slice_qp_delta
    idr.ue(1);        // disable_deblocking_filter_idc
    for (long mb = 0; mb < long(width / 16) * (height / 16); ++mb) {
      idr.ue(3);      // I_16x16, DC prediction, no coded blocks
      idr.ue(0);      // intra_chroma_pred_mode: DC
      idr.se(0);      // mb_qp_delta
      idr.u(1, 1);    // DC coefficients: none
    }
    auto out = sps.nal(0x67);
    for (auto* part : {&pps, &idr}) {
      auto n = part->nal(part == &pps ? 0x68 : 0x65);
      out.insert(out.end(), n.begin(), n.end());
    }
    return out;
  }

  std::vector<std::uint8_t> delta(int frame_num) const {
    Bits p;
    p.ue(0);          // first_mb_in_slice
    p.ue(5);          // P, whole picture
    p.ue(0);          // pic_parameter_set_id
    p.u(4, frame_num & 15);
    p.u(1, 0);        // num_ref_idx_active_override_flag
    p.u(1, 0);        // ref_pic_list_modification_flag_l0
    p.u(1, 0);        // adaptive_ref_pic_marking_mode_flag: sliding window
    p.se(0);          // slice_qp_delta
    p.ue(1);          // disable_deblocking_filter_idc
    p.ue(long(width / 16) * (height / 16));  // mb_skip_run: every macroblock
    return p.nal(0x41);
  }
};

EncodedUnit unit_of(VideoCodec codec, std::vector<std::uint8_t> data, bool key) {
  EncodedUnit u;
  u.codec = codec;
  u.data = std::move(data);
  u.keyframe = key;
  return u;
}

TEST(DecoderLimits, H264StreamsAreDecodedOnlyInsideThePictureAndReferenceBounds) {
  struct Case {
    const char* name;
    H264Stream stream;
    bool accepted;
  };
  const Case cases[] = {
      {"1920x1088, 16 references", {1920, 1088, 16}, true},
      {"4096x2160, 4 references", {4096, 2160, 4}, true},
      {"16240x2048, 16 references: references beyond the memory bound", {16240, 2048, 16}, false},
      {"8208x8208: more pixels than allowed", {8208, 8208, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = VideoDecoder::create(VideoCodec::h264);
    ASSERT_TRUE(d);
    auto key = (*d)->decode(unit_of(VideoCodec::h264, c.stream.key(), true));
    if (c.accepted) {
      ASSERT_TRUE(key) << key.error().chain();
      ASSERT_TRUE(*key);
      EXPECT_EQ((*key)->width, c.stream.width);
      EXPECT_EQ((*key)->height, c.stream.height);
      auto next = (*d)->decode(unit_of(VideoCodec::h264, c.stream.delta(1), false));
      ASSERT_TRUE(next) << next.error().chain();
      EXPECT_TRUE(*next);
    } else {
      ASSERT_FALSE(key);
      EXPECT_TRUE(is_over_limits(key.error())) << key.error().chain();
      EXPECT_EQ((*d)->stats().frames_dropped, 1u);
    }
  }
}

TEST(DecoderLimits, AStreamDeclaringHugePicturesWithManyReferencesKeepsMemoryBounded) {
  // The hostile form: 16 references of 16240x2048, all filled by P pictures. Unbounded, this is about
  // 50 MB a picture and 0.9 GB in all.
  const H264Stream s{16240, 2048, 16};
  auto d = VideoDecoder::create(VideoCodec::h264);
  ASSERT_TRUE(d);
  const long before = rss_kib();
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = (*d)->decode(unit_of(VideoCodec::h264, i == 0 ? s.key() : s.delta(i), i == 0));
    if (!r && is_over_limits(r.error())) ++refused;
  }
  const long growth = rss_kib() - before;
  std::printf("16240x2048 with 16 references: RSS growth %ld KiB, peak RSS %ld KiB\n", growth, peak_rss_kib());
  EXPECT_GE(refused, 1);
  EXPECT_LT(growth, 64 * 1024);
}

// Reads and rewrites the frame size of an AV1 sequence header OBU (with its size field), keeping the
// rest of its bits. Only the header form of the test encoder is handled: no timing info, one
// operating point.
class BitReader {
 public:
  explicit BitReader(const std::vector<std::uint8_t>& d) : d_(d) {}
  std::uint64_t u(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | ((d_[pos_ / 8] >> (7 - pos_ % 8)) & 1), ++pos_;
    return v;
  }
  std::size_t pos() const { return pos_; }

 private:
  const std::vector<std::uint8_t>& d_;
  std::size_t pos_ = 0;
};

std::vector<std::uint8_t> resize_av1_sequence(const std::vector<std::uint8_t>& tu, int width, int height) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < tu.size()) {
    const std::uint8_t header = tu[i];
    const int type = (header >> 3) & 15;
    std::size_t hl = header & 4 ? 2 : 1;
    std::uint64_t size = 0;
    std::size_t n = 0;
    for (; n < 8; ++n) {
      size |= std::uint64_t(tu[i + hl + n] & 0x7f) << (7 * n);
      if (!(tu[i + hl + n] & 0x80)) break;
    }
    ++n;
    const std::size_t start = i + hl + n;
    std::vector<std::uint8_t> payload(tu.begin() + start, tu.begin() + start + size);
    if (type == 1) {
      BitReader r(payload);
      Bits w;
      auto copy = [&](int bits) { w.u(bits, r.u(bits)); };
      copy(3);  // seq_profile
      copy(1);  // still_picture
      EXPECT_EQ(r.u(1), 0u);  // reduced_still_picture_header
      w.u(1, 0);
      EXPECT_EQ(r.u(1), 0u);  // timing_info_present_flag
      w.u(1, 0);
      EXPECT_EQ(r.u(1), 0u);  // initial_display_delay_present_flag
      w.u(1, 0);
      EXPECT_EQ(r.u(5), 0u);  // operating_points_cnt_minus_1
      w.u(5, 0);
      copy(12);  // operating_point_idc
      const auto level = r.u(5);
      w.u(5, level);
      if (level > 7) copy(1);
      const int wb = int(r.u(4)) + 1, hb = int(r.u(4)) + 1;
      r.u(wb);
      r.u(hb);
      w.u(4, 15);
      w.u(4, 15);
      w.u(16, width - 1);
      w.u(16, height - 1);
      // The rest up to the trailing one bit, then new trailing bits.
      std::size_t last_one = payload.size() * 8 - 1;
      while (!((payload[last_one / 8] >> (7 - last_one % 8)) & 1)) --last_one;
      while (r.pos() < last_one) w.bit(int(r.u(1)));
      payload = w.bytes();
    }
    out.push_back(header);
    if (hl == 2) out.push_back(tu[i + 1]);
    std::uint64_t v = payload.size();
    do {
      std::uint8_t b = v & 0x7f;
      v >>= 7;
      out.push_back(b | (v ? 0x80 : 0));
    } while (v);
    out.insert(out.end(), payload.begin(), payload.end());
    i = start + size;
  }
  return out;
}

TEST(DecoderLimits, Av1SequencesDeclaringMoreThanTheBoundAreRefused) {
  auto enc = test::VideoEncoder::av1(64, 64, 30, 500);
  const auto key = enc->encode(0, true);
  ASSERT_TRUE(key.keyframe);

  auto honest = VideoDecoder::create(VideoCodec::av1);
  ASSERT_TRUE(honest);
  auto pic = (*honest)->decode(unit_of(VideoCodec::av1, key.data, true));
  ASSERT_TRUE(pic) << pic.error().chain();
  ASSERT_TRUE(*pic);
  EXPECT_EQ((*pic)->width, 64);

  for (auto [w, h] : {std::pair{65536, 65536}, std::pair{16384, 16384}, std::pair{8192, 8192}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto d = VideoDecoder::create(VideoCodec::av1);
    ASSERT_TRUE(d);
    const long before = rss_kib();
    auto r = (*d)->decode(unit_of(VideoCodec::av1, resize_av1_sequence(key.data, w, h), true));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_over_limits(r.error())) << r.error().chain();
    EXPECT_LT(rss_kib() - before, 64 * 1024);
  }
}

}  // namespace
}  // namespace zelk::rtc
