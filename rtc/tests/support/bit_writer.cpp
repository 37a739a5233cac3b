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

std::vector<std::uint8_t> H264Stream::sps() const {
  std::vector<std::uint8_t> au;
  BitWriter sps;
  const int profile = profile_idc();
  sps.u(8, profile);
  sps.u(8, 0);   // constraint flags
  sps.u(8, static_cast<std::uint64_t>(level_idc));
  sps.ue(static_cast<std::uint64_t>(sps_id));  // seq_parameter_set_id
  if (profile != 66) {
    sps.ue(chroma_format_idc);
    if (chroma_format_idc == 3) sps.u(1, 0);  // separate_colour_plane_flag
    sps.ue(bit_depth_luma - 8);
    sps.ue(bit_depth_chroma - 8);
    sps.u(1, 0);  // qpprime_y_zero_transform_bypass_flag
    sps.u(1, 0);  // seq_scaling_matrix_present_flag
  }
  sps.ue(4);  // log2_max_frame_num_minus4: frame_num has 8 bits
  sps.ue(static_cast<std::uint64_t>(poc_type));
  if (poc_type == 0) sps.ue(4);  // log2_max_pic_order_cnt_lsb_minus4: 8 bits
  sps.ue(refs);
  sps.u(1, 0);  // gaps_in_frame_num_value_allowed_flag
  sps.ue(width / 16 - 1);
  sps.ue(height / 16 - 1);
  sps.u(1, 1);  // frame_mbs_only_flag
  sps.u(1, 1);  // direct_8x8_inference_flag
  sps.u(1, 0);  // frame_cropping_flag
  sps.u(1, num_reorder_frames >= 0);  // vui_parameters_present_flag
  if (num_reorder_frames >= 0) {
    sps.u(1, 0);  // aspect_ratio_info_present_flag
    sps.u(1, 0);  // overscan_info_present_flag
    sps.u(1, 0);  // video_signal_type_present_flag
    sps.u(1, 0);  // chroma_loc_info_present_flag
    sps.u(1, 0);  // timing_info_present_flag
    sps.u(1, 0);  // nal_hrd_parameters_present_flag
    sps.u(1, 0);  // vcl_hrd_parameters_present_flag
    sps.u(1, 0);  // pic_struct_present_flag
    sps.u(1, 1);  // bitstream_restriction_flag
    sps.u(1, 1);  // motion_vectors_over_pic_boundaries_flag
    sps.ue(2);    // max_bytes_per_pic_denom
    sps.ue(1);    // max_bits_per_mb_denom
    sps.ue(16);   // log2_max_mv_length_horizontal
    sps.ue(16);   // log2_max_mv_length_vertical
    sps.ue(static_cast<std::uint64_t>(num_reorder_frames));
    sps.ue(static_cast<std::uint64_t>(max_dec_frame_buffering));
  }
  sps.trailing();
  append_nal(au, 0x67, sps.bytes());
  return au;
}

std::vector<std::uint8_t> H264Stream::pps() const {
  std::vector<std::uint8_t> au;
  BitWriter pps;
  pps.ue(static_cast<std::uint64_t>(pps_id));  // pic_parameter_set_id
  pps.ue(static_cast<std::uint64_t>(sps_id));  // seq_parameter_set_id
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
  return au;
}

std::vector<std::uint8_t> H264Stream::parameter_sets() const {
  std::vector<std::uint8_t> au = sps();
  const auto p = pps();
  au.insert(au.end(), p.begin(), p.end());
  return au;
}

std::vector<std::uint8_t> H264Stream::key() {
  std::vector<std::uint8_t> au = parameter_sets();

  BitWriter idr;
  idr.ue(0);    // first_mb_in_slice
  idr.ue(7);    // I, whole picture
  idr.ue(static_cast<std::uint64_t>(pps_id));  // pic_parameter_set_id
  idr.u(8, 0);  // frame_num
  idr.ue(0);    // idr_pic_id
  if (poc_type == 0) idr.u(8, static_cast<std::uint64_t>(poc & 0xff));
  idr.u(1, 0);  // no_output_of_prior_pics_flag
  idr.u(1, 0);  // long_term_reference_flag
  idr.se(0);    // slice_qp_delta
  idr.ue(1);    // disable_deblocking_filter_idc
  const long coded = coded_macroblocks > 0 ? std::min(coded_macroblocks, macroblocks()) : macroblocks();
  write_intra_macroblocks(idr, coded);
  idr.trailing();
  append_nal(au, 0x65, idr.bytes());
  frame_num = 1;
  return au;
}

void H264Stream::write_intra_macroblocks(BitWriter& w, long coded) const {
  for (long mb = 0; mb < coded; ++mb) {
    w.ue(3);  // I_16x16, DC prediction, no coded blocks
    if (chroma_format_idc == 1 || chroma_format_idc == 2) w.ue(0);  // intra_chroma_pred_mode: DC
    w.se(0);    // mb_qp_delta
    w.u(1, 1);  // luma DC coefficients: none
    // In 4:4:4 the chroma planes are coded as luma is, each with DC coefficients of its own.
    if (chroma_format_idc == 3) w.u(2, 0b11);
  }
}

std::vector<std::uint8_t> H264Stream::recovery_point() {
  std::vector<std::uint8_t> au;
  BitWriter sei;
  sei.u(8, 6);  // payloadType: recovery point
  sei.u(8, 1);  // payloadSize
  sei.ue(0);    // recovery_frame_cnt
  sei.u(1, 1);  // exact_match_flag
  sei.u(1, 0);  // broken_link_flag
  sei.u(2, 0);  // changing_slice_group_idc
  sei.trailing();
  sei.trailing();
  append_nal(au, 0x06, sei.bytes());
  BitWriter i;
  i.ue(0);  // first_mb_in_slice
  i.ue(7);  // I, whole picture
  i.ue(static_cast<std::uint64_t>(pps_id));  // pic_parameter_set_id
  i.u(8, static_cast<std::uint64_t>(frame_num & 0xff));
  if (poc_type == 0) i.u(8, static_cast<std::uint64_t>(poc & 0xff));
  i.se(0);  // slice_qp_delta
  i.ue(1);  // disable_deblocking_filter_idc
  write_intra_macroblocks(i, macroblocks());
  i.trailing();
  // No reference (nal_ref_idc 0, so no reference marking): the next picture shares its frame_num.
  append_nal(au, 0x01, i.bytes());
  return au;
}

void H264Stream::write_p_slice_header(BitWriter& p) const {
  p.ue(0);  // first_mb_in_slice
  p.ue(5);  // P, whole picture
  p.ue(static_cast<std::uint64_t>(pps_id));  // pic_parameter_set_id
  p.u(8, static_cast<std::uint64_t>(frame_num & 0xff));
  if (poc_type == 0) p.u(8, static_cast<std::uint64_t>(poc & 0xff));
  p.u(1, 0);  // num_ref_idx_active_override_flag
  p.u(1, 0);  // ref_pic_list_modification_flag_l0
  p.u(1, 0);  // adaptive_ref_pic_marking_mode_flag: sliding window
  p.se(0);    // slice_qp_delta
  p.ue(1);    // disable_deblocking_filter_idc
}

std::vector<std::uint8_t> H264Stream::skip_part(long coded) {
  std::vector<std::uint8_t> au;
  BitWriter p;
  write_p_slice_header(p);
  p.ue(static_cast<std::uint64_t>(coded));  // mb_skip_run, and no macroblock after it
  p.trailing();
  append_nal(au, 0x41, p.bytes());
  ++frame_num;
  return au;
}

std::vector<std::uint8_t> H264Stream::skip(std::size_t filler) {
  std::vector<std::uint8_t> au;
  BitWriter p;
  write_p_slice_header(p);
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

std::vector<std::uint8_t> H264Stream::shift(int dx) {
  std::vector<std::uint8_t> au;
  BitWriter p;
  write_p_slice_header(p);
  for (long mb = 0; mb < macroblocks(); ++mb) {
    p.ue(0);  // mb_skip_run
    p.ue(0);  // mb_type P_L0_16x16, its one reference implied
    // The first macroblock's motion in quarter samples; every later one's is predicted from its
    // neighbours, which all carry the same.
    p.se(mb == 0 ? 4 * dx : 0);
    p.se(0);
    p.ue(0);  // coded_block_pattern 0: no residual, no qp delta
  }
  p.trailing();
  append_nal(au, 0x41, p.bytes());
  ++frame_num;
  return au;
}

std::vector<std::uint8_t> H264Stream::broken(bool idr, std::uint64_t first_mb, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> au = idr ? parameter_sets() : std::vector<std::uint8_t>{};
  BitWriter w;
  w.ue(first_mb);
  w.ue(idr ? 7 : 5);  // I or P, whole picture
  w.ue(static_cast<std::uint64_t>(pps_id));  // pic_parameter_set_id
  w.u(8, static_cast<std::uint64_t>(idr ? 0 : frame_num & 0xff));
  if (idr) w.ue(0);  // idr_pic_id
  if (poc_type == 0) w.u(8, static_cast<std::uint64_t>(poc & 0xff));
  if (idr) {
    w.u(1, 0);  // no_output_of_prior_pics_flag
    w.u(1, 0);  // long_term_reference_flag
  } else {
    w.u(1, 0);  // num_ref_idx_active_override_flag
    w.u(1, 0);  // ref_pic_list_modification_flag_l0
    w.u(1, 0);  // adaptive_ref_pic_marking_mode_flag
  }
  w.se(0);  // slice_qp_delta
  w.ue(1);  // disable_deblocking_filter_idc
  for (std::uint8_t b : data) w.u(8, b);
  w.trailing();
  append_nal(au, idr ? 0x65 : 0x41, w.bytes());
  frame_num = idr ? 1 : frame_num + 1;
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
  seq.u(1, still);  // still_picture
  seq.u(1, still);  // reduced_still_picture_header
  if (!still) {
    seq.u(1, 0);   // timing_info_present_flag
    seq.u(1, 0);   // initial_display_delay_present_flag
    seq.u(5, 0);   // operating_points_cnt_minus_1
    seq.u(12, 0);  // operating_point_idc
  }
  seq.u(5, 31);  // seq_level_idx: no limits
  if (!still) seq.u(1, 0);  // seq_tier
  seq.u(4, 15);  // frame_width_bits_minus_1
  seq.u(4, 15);  // frame_height_bits_minus_1
  seq.u(16, static_cast<std::uint64_t>(width - 1));
  seq.u(16, static_cast<std::uint64_t>(height - 1));
  if (!still) seq.u(1, 0);  // frame_id_numbers_present_flag
  seq.u(1, 0);  // use_128x128_superblock
  seq.u(1, 0);  // enable_filter_intra
  seq.u(1, 0);  // enable_intra_edge_filter
  if (!still) {
    seq.u(1, 0);  // enable_interintra_compound
    seq.u(1, 0);  // enable_masked_compound
    seq.u(1, 0);  // enable_warped_motion
    seq.u(1, 0);  // enable_dual_filter
    seq.u(1, 0);  // enable_order_hint
    seq.u(1, 0);  // seq_choose_screen_content_tools
    seq.u(1, 0);  // seq_force_screen_content_tools
  }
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

namespace {
int tile_log2(int blk, int target) {
  int k = 0;
  while ((blk << k) < target) ++k;
  return k;
}
}  // namespace

std::vector<std::uint8_t> Av1Sequence::key_frame(unsigned refresh) const {
  BitWriter f;
  if (still) {
    f.bit(0);  // disable_cdf_update
    f.bit(0);  // allow_screen_content_tools (the reduced header lets each frame choose)
    f.bit(0);  // render size = frame size
  } else {
    f.bit(0);     // show_existing_frame
    f.u(2, 0);    // frame_type: key
    f.bit(0);     // show_frame
    f.bit(0);     // showable_frame
    f.bit(0);     // error_resilient_mode
    f.bit(0);     // disable_cdf_update
    f.bit(0);     // frame_size_override_flag
    f.u(8, refresh);
    f.bit(0);     // render size = frame size
    f.bit(1);     // disable_frame_end_update_cdf
  }
  const int miCols = 2 * ((width + 7) >> 3), miRows = 2 * ((height + 7) >> 3);
  const int sbCols = (miCols + 15) >> 4, sbRows = (miRows + 15) >> 4;
  const int minLog2TileCols = tile_log2(64, sbCols);
  const int maxLog2TileCols = tile_log2(1, std::min(sbCols, 64));
  const int maxLog2TileRows = tile_log2(1, std::min(sbRows, 64));
  const int minLog2Tiles = std::max(minLog2TileCols, tile_log2(2304, sbRows * sbCols));
  f.bit(1);  // uniform tile spacing
  const int colsLog2 = minLog2TileCols;
  if (colsLog2 < maxLog2TileCols) f.bit(0);
  const int rowsLog2 = std::max(minLog2Tiles - colsLog2, 0);
  if (rowsLog2 < maxLog2TileRows) f.bit(0);
  const int tileW = (sbCols + (1 << colsLog2) - 1) >> colsLog2;
  const int tileCols = (sbCols + tileW - 1) / tileW;
  const int tileH = (sbRows + (1 << rowsLog2) - 1) >> rowsLog2;
  const int tileRows = (sbRows + tileH - 1) / tileH;
  if (colsLog2 > 0 || rowsLog2 > 0) {
    f.u(colsLog2 + rowsLog2, 0);  // context_update_tile_id
    f.u(2, 3);                     // four-byte tile sizes
  }
  f.u(8, 100);  // base_q_idx
  f.bit(0);     // no delta q for luma DC
  if (chroma_format_idc != 0) {
    f.bit(0);
    f.bit(0);  // nor for chroma
  }
  f.bit(0);  // no quantiser matrix
  f.bit(0);  // no segmentation
  f.bit(0);  // no delta q present
  f.u(6, 0);
  f.u(6, 0);  // loop filter levels
  f.u(3, 0);  // sharpness
  f.bit(0);   // no loop filter deltas
  f.bit(0);   // tx_mode_select
  f.bit(0);   // reduced_tx_set
  f.align();
  const int tiles = tileCols * tileRows;
  if (tiles > 1) {
    f.bit(0);  // no tile start and end
    f.align();
  }
  std::vector<std::uint8_t> frame = f.bytes();
  for (int i = 0; i < tiles; ++i) {
    if (i + 1 < tiles) frame.insert(frame.end(), {255, 0, 0, 0});  // tile_size_minus_1, little-endian
    frame.insert(frame.end(), 256, 0);
  }
  return frame;
}

}  // namespace zelk::rtc::test
