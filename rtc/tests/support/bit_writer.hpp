#pragma once
// Hand-made bit streams for the receiving side's tests: a writer of fixed-width fields and exp-Golomb
// codes, H.264 NAL units and AV1 OBUs around what it wrote, an H.264 stream of flat pictures and an AV1
// sequence header, each in any size, chroma format and bit depth its header can declare.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelk::rtc::test {

class BitWriter {
 public:
  void bit(unsigned b);
  // u(n): `value`'s low `bits` bits, the most significant first.
  void u(int bits, std::uint64_t value);
  // ue(v) and se(v): exp-Golomb codes.
  void ue(std::uint64_t value);
  void se(std::int64_t value);
  // A one, then zeros up to the byte boundary: H.264's rbsp_trailing_bits and AV1's trailing bits.
  void trailing();
  // Zeros up to the byte boundary.
  void align();
  // The whole bytes written so far.
  const std::vector<std::uint8_t>& bytes() const { return out_; }

 private:
  std::vector<std::uint8_t> out_;
  std::uint8_t cur_ = 0;
  int n_ = 0;
};

// Appends one Annex B NAL unit: a start code, the header byte, and `rbsp` with emulation prevention.
void append_nal(std::vector<std::uint8_t>& out, std::uint8_t header, std::span<const std::uint8_t> rbsp);

// A stream of flat pictures: parameter sets and an IDR picture of DC-predicted macroblocks without
// coefficients, then P pictures whose macroblocks are all skipped, each kept as a reference (sliding
// window). FFmpeg decodes it in every chroma format and bit depth; the profile follows the format.
struct H264Stream {
  int width = 0, height = 0;  // multiples of 16
  int refs = 1;               // max_num_ref_frames
  int chroma_format_idc = 1;  // 0: 4:0:0, 1: 4:2:0, 2: 4:2:2, 3: 4:4:4
  int bit_depth_luma = 8, bit_depth_chroma = 8;
  // Macroblocks the IDR picture codes, the decoder concealing the rest; 0 codes all of them.
  long coded_macroblocks = 0;
  int level_idc = 52;
  // With `num_reorder_frames` at 0 or more, a VUI with its bitstream restriction: the pictures a decoder
  // may hold back for reordering, and the size of its picture buffer. Output order stays decoding order.
  int num_reorder_frames = -1;
  int max_dec_frame_buffering = 0;
  int frame_num = 0;  // of the next picture
  // 2: output order is decoding order. 0: each picture's slices carry `poc`, its order of output (8 bits).
  int poc_type = 2;
  int poc = 0;
  // The ids its parameter sets are sent under; its slices name `pps_id`.
  int sps_id = 0, pps_id = 0;

  long macroblocks() const { return static_cast<long>(width / 16) * (height / 16); }
  int profile_idc() const;
  // SPS, PPS and the IDR picture.
  std::vector<std::uint8_t> key();
  // A P picture of skipped macroblocks, then a filler-data unit of `filler` bytes.
  std::vector<std::uint8_t> skip(std::size_t filler = 0);
  // A P picture whose macroblocks all move the reference picture `dx` pixels across, without residual.
  std::vector<std::uint8_t> shift(int dx);
  // A P picture that skips its first `coded` macroblocks and leaves the rest out.
  std::vector<std::uint8_t> skip_part(long coded);
  // A recovery point (SEI, recovery_frame_cnt 0) and a non-IDR I picture that codes every macroblock as
  // the IDR picture does: whole, and no IDR picture. It is no reference either, so what follows refers
  // to what came before it.
  std::vector<std::uint8_t> recovery_point();
  // A slice whose header is sound but that begins at macroblock `first_mb` and whose macroblock layer
  // is `data`: with `idr`, an IDR slice after the SPS and PPS; else a P slice. No decoder can decode
  // it when `first_mb` lies outside the picture or `data` is no macroblock layer.
  std::vector<std::uint8_t> broken(bool idr, std::uint64_t first_mb, std::span<const std::uint8_t> data);
  // The SPS and the PPS, each alone and both.
  std::vector<std::uint8_t> sps() const;
  std::vector<std::uint8_t> pps() const;
  std::vector<std::uint8_t> parameter_sets() const;

 private:
  void write_intra_macroblocks(BitWriter& w, long coded) const;
  // The header of a P slice that covers the whole picture, one reference, no deblocking.
  void write_p_slice_header(BitWriter& p) const;
};

// Appends one AV1 OBU with its size field.
void append_obu(std::vector<std::uint8_t>& out, int type, std::span<const std::uint8_t> payload);

// An AV1 sequence header (no level limits) of a still picture (reduced header) or of a video; the
// profile follows the format: 0 for 4:2:0 and 4:0:0, 1 for 4:4:4, 2 for 4:2:2 and for 12 bits.
struct Av1Sequence {
  int width = 0, height = 0;
  int chroma_format_idc = 1;  // as in H.264: 0: 4:0:0, 1: 4:2:0, 2: 4:2:2, 3: 4:4:4
  int bit_depth = 8;          // 8, 10 or 12
  bool still = true;

  int profile() const;
  // The OBU's payload.
  std::vector<std::uint8_t> header() const;
  // A frame OBU's payload: a key frame at the sequence's size, 256 zero bytes a tile (enough symbols for
  // dav1d to decode every superblock of it). A still picture's is shown; a video's is hidden and
  // refreshes the reference slots in `refresh`.
  std::vector<std::uint8_t> key_frame(unsigned refresh = 0xff) const;
};

}  // namespace zelk::rtc::test
