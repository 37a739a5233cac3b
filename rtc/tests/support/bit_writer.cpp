#include "bit_writer.hpp"

#include <algorithm>

#include "av1_rtp.hpp"

namespace zelk::rtc::test {

void BitWriter::bit(unsigned b) {
  cur_ = static_cast<std::uint8_t>((cur_ << 1) | (b & 1));
  if (++n_ == 8) {
    out_.push_back(cur_);
    cur_ = 0;
    n_ = 0;
  }
}

void BitWriter::u(int bits, std::uint64_t value) {
  for (int i = bits - 1; i >= 0; --i) bit(static_cast<unsigned>((value >> i) & 1));
}

void BitWriter::ue(std::uint64_t value) {
  const std::uint64_t x = value + 1;
  int len = 0;
  while ((x >> len) > 1) ++len;
  u(len, 0);
  u(len + 1, x);
}

void BitWriter::se(std::int64_t value) {
  ue(value > 0 ? static_cast<std::uint64_t>(2 * value - 1) : static_cast<std::uint64_t>(-2 * value));
}

void BitWriter::trailing() {
  bit(1);
  align();
}

void BitWriter::align() {
  while (n_ != 0) bit(0);
}

void append_nal(std::vector<std::uint8_t>& out, std::uint8_t header, std::span<const std::uint8_t> rbsp) {
  out.insert(out.end(), {0, 0, 0, 1, header});
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

int H264Stream::profile_idc() const {
  const int depth = std::max(bit_depth_luma, bit_depth_chroma);
  if (chroma_format_idc == 1 && depth == 8) return 66;     // baseline
  if (chroma_format_idc <= 1 && depth == 8) return 100;    // high: monochrome
  if (chroma_format_idc <= 1 && depth <= 10) return 110;   // high 10
  if (chroma_format_idc <= 2 && depth <= 10) return 122;   // high 4:2:2
  return 244;                                              // high 4:4:4 predictive
}

std::vector<std::uint8_t> H264Stream::key() {
  std::vector<std::uint8_t> au;
  BitWriter sps;
  const int profile = profile_idc();
  sps.u(8, profile);
  sps.u(8, 0);   // constraint flags
  sps.u(8, 52);  // level 5.2
  sps.ue(0);     // seq_parameter_set_id
  if (profile != 66) {
    sps.ue(chroma_format_idc);
    if (chroma_format_idc == 3) sps.u(1, 0);  // separate_colour_plane_flag
    sps.ue(bit_depth_luma - 8);
    sps.ue(bit_depth_chroma - 8);
    sps.u(1, 0);  // qpprime_y_zero_transform_bypass_flag
    sps.u(1, 0);  // seq_scaling_matrix_present_flag
  }
  sps.ue(4);  // log2_max_frame_num_minus4: frame_num has 8 bits
  sps.ue(2);  // pic_order_cnt_type: output order is decoding order
  sps.ue(refs);
  sps.u(1, 0);  // gaps_in_frame_num_value_allowed_flag
  sps.ue(width / 16 - 1);
  sps.ue(height / 16 - 1);
  sps.u(1, 1);  // frame_mbs_only_flag
  sps.u(1, 1);  // direct_8x8_inference_flag
  sps.u(1, 0);  // frame_cropping_flag
  sps.u(1, 0);  // vui_parameters_present_flag
  sps.trailing();
  append_nal(au, 0x67, sps.bytes());

  BitWriter pps;
  pps.ue(0);    // pic_parameter_set_id
  pps.ue(0);    // seq_parameter_set_id
  pps.u(1, 0);  // CAVLC
  pps.u(1, 0);  // bottom_field_pic_order_in_frame_present_flag
  pps.ue(0);    // num_slice_groups_minus1
  pps.ue(0);    // num_ref_idx_l0_default_active_minus1
  pps.ue(0);    // num_ref_idx_l1_default_active_minus1
  pps.u(1, 0);  // weighted_pred_flag
  pps.u(2, 0);  // weighted_bipred_idc
  pps.se(0);    // pic_init_qp_minus26
  pps.se(0);    // pic_init_qs_minus26
  pps.se(0);    // chroma_qp_index_offset
  pps.u(1, 1);  // deblocking_filter_control_present_flag
  pps.u(1, 0);  // constrained_intra_pred_flag
  pps.u(1, 0);  // redundant_pic_cnt_present_flag
  pps.trailing();
  append_nal(au, 0x68, pps.bytes());

  BitWriter idr;
  idr.ue(0);    // first_mb_in_slice
  idr.ue(7);    // I, whole picture
  idr.ue(0);    // pic_parameter_set_id
  idr.u(8, 0);  // frame_num
  idr.ue(0);    // idr_pic_id
  idr.u(1, 0);  // no_output_of_prior_pics_flag
  idr.u(1, 0);  // long_term_reference_flag
  idr.se(0);    // slice_qp_delta
  idr.ue(1);    // disable_deblocking_filter_idc
  const long coded = coded_macroblocks > 0 ? std::min(coded_macroblocks, macroblocks()) : macroblocks();
  for (long mb = 0; mb < coded; ++mb) {
    idr.ue(3);  // I_16x16, DC prediction, no coded blocks
    if (chroma_format_idc == 1 || chroma_format_idc == 2) idr.ue(0);  // intra_chroma_pred_mode: DC
    idr.se(0);    // mb_qp_delta
    idr.u(1, 1);  // luma DC coefficients: none
    // In 4:4:4 the chroma planes are coded as luma is, each with DC coefficients of its own.
    if (chroma_format_idc == 3) idr.u(2, 0b11);
  }
  idr.trailing();
  append_nal(au, 0x65, idr.bytes());
  frame_num = 1;
  return au;
}

std::vector<std::uint8_t> H264Stream::skip(std::size_t filler) {
  std::vector<std::uint8_t> au;
  BitWriter p;
  p.ue(0);  // first_mb_in_slice
  p.ue(5);  // P, whole picture
  p.ue(0);  // pic_parameter_set_id
  p.u(8, static_cast<std::uint64_t>(frame_num & 0xff));
  p.u(1, 0);  // num_ref_idx_active_override_flag
  p.u(1, 0);  // ref_pic_list_modification_flag_l0
  p.u(1, 0);  // adaptive_ref_pic_marking_mode_flag: sliding window
  p.se(0);    // slice_qp_delta
  p.ue(1);    // disable_deblocking_filter_idc
  p.ue(static_cast<std::uint64_t>(macroblocks()));  // mb_skip_run: every macroblock
  p.trailing();
  append_nal(au, 0x41, p.bytes());
  if (filler > 0) {
    std::vector<std::uint8_t> f(filler, 0xff);
    f.back() = 0x80;
    append_nal(au, 0x0c, f);
  }
  ++frame_num;
  return au;
}

void append_obu(std::vector<std::uint8_t>& out, int type, std::span<const std::uint8_t> payload) {
  out.push_back(static_cast<std::uint8_t>((type << 3) | 0x02));  // obu_has_size_field
  av1::leb128_write(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

int Av1Sequence::profile() const {
  if (chroma_format_idc == 2 || bit_depth == 12) return 2;
  return chroma_format_idc == 3 ? 1 : 0;
}

std::vector<std::uint8_t> Av1Sequence::header() const {
  const int seq_profile = profile();
  BitWriter seq;
  seq.u(3, seq_profile);
  seq.u(1, 1);   // still_picture
  seq.u(1, 1);   // reduced_still_picture_header
  seq.u(5, 31);  // seq_level_idx: no limits
  seq.u(4, 15);  // frame_width_bits_minus_1
  seq.u(4, 15);  // frame_height_bits_minus_1
  seq.u(16, static_cast<std::uint64_t>(width - 1));
  seq.u(16, static_cast<std::uint64_t>(height - 1));
  seq.u(1, 0);  // use_128x128_superblock
  seq.u(1, 0);  // enable_filter_intra
  seq.u(1, 0);  // enable_intra_edge_filter
  seq.u(1, 0);  // enable_superres
  seq.u(1, 0);  // enable_cdef
  seq.u(1, 0);  // enable_restoration
  // color_config
  seq.u(1, bit_depth > 8);  // high_bitdepth
  if (seq_profile == 2 && bit_depth > 8) seq.u(1, bit_depth == 12);  // twelve_bit
  if (seq_profile != 1) seq.u(1, chroma_format_idc == 0);           // mono_chrome
  seq.u(1, 0);  // color_description_present_flag
  seq.u(1, 0);  // color_range
  if (chroma_format_idc != 0) {
    if (seq_profile == 2 && bit_depth == 12) {
      seq.u(1, chroma_format_idc != 3);                       // subsampling_x
      if (chroma_format_idc != 3) seq.u(1, chroma_format_idc == 1);  // subsampling_y
    }
    if (chroma_format_idc == 1) seq.u(2, 0);  // chroma_sample_position
    seq.u(1, 0);                              // separate_uv_delta_q
  }
  seq.u(1, 0);  // film_grain_params_present
  seq.trailing();
  return seq.bytes();
}

}  // namespace zelk::rtc::test
