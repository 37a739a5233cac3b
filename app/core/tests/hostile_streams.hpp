#pragma once
// The pictures and bit streams the hostile host's variants send: H.264 and AV1 headers that declare
// whatever size a variant asks for, and JPEG pictures.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace zelk::hostile {

class BitWriter {
 public:
  void bit(unsigned b) {
    cur_ = static_cast<std::uint8_t>((cur_ << 1) | (b & 1));
    if (++n_ == 8) flushByte();
  }
  void bits(std::uint64_t v, int count) {
    for (int i = count - 1; i >= 0; --i) bit(static_cast<unsigned>((v >> i) & 1));
  }
  void ue(std::uint32_t v) {
    const std::uint64_t x = static_cast<std::uint64_t>(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
  }
  void se(std::int32_t v) { ue(v <= 0 ? static_cast<std::uint32_t>(-2 * v) : static_cast<std::uint32_t>(2 * v - 1)); }
  // rbsp_trailing_bits
  void trailing() {
    bit(1);
    while (n_ != 0) bit(0);
  }
  void align() {
    while (n_ != 0) bit(0);
  }
  std::vector<std::uint8_t> bytes() const { return out_; }

 private:
  void flushByte() {
    out_.push_back(cur_);
    cur_ = 0;
    n_ = 0;
  }
  std::vector<std::uint8_t> out_;
  std::uint8_t cur_ = 0;
  int n_ = 0;
};

// One Annex B NAL unit with emulation prevention.
void appendNal(std::vector<std::uint8_t>& au, std::uint8_t header, const std::vector<std::uint8_t>& rbsp) {
  au.insert(au.end(), {0, 0, 0, 1, header});
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      au.push_back(3);
      zeros = 0;
    }
    au.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

struct H264Stream {
  int width = 0, height = 0, refs = 1;
  int frameNum = 0;

  int mbs() const { return (width / 16) * (height / 16); }

  // SPS, PPS and an IDR slice that codes a few macroblocks (the decoder conceals the rest).
  std::vector<std::uint8_t> keyframe() {
    std::vector<std::uint8_t> au;
    BitWriter sps;
    sps.bits(66, 8);  // baseline
    sps.bits(0, 8);
    sps.bits(52, 8);  // level 5.2
    sps.ue(0);        // sps id
    sps.ue(4);        // log2_max_frame_num - 4: 8 bits
    sps.ue(2);        // picture order count type 2
    sps.ue(static_cast<std::uint32_t>(refs));
    sps.bit(0);  // no gaps in frame_num
    sps.ue(static_cast<std::uint32_t>(width / 16 - 1));
    sps.ue(static_cast<std::uint32_t>(height / 16 - 1));
    sps.bit(1);  // frame_mbs_only
    sps.bit(1);  // direct_8x8_inference
    sps.bit(0);  // no cropping
    sps.bit(0);  // no VUI
    sps.trailing();
    appendNal(au, 0x67, sps.bytes());
    BitWriter pps;
    pps.ue(0);
    pps.ue(0);
    pps.bit(0);  // CAVLC
    pps.bit(0);
    pps.ue(0);  // one slice group
    pps.ue(0);
    pps.ue(0);
    pps.bit(0);
    pps.bits(0, 2);
    pps.se(0);
    pps.se(0);
    pps.se(0);
    pps.bit(1);  // deblocking control present
    pps.bit(0);
    pps.bit(0);
    pps.trailing();
    appendNal(au, 0x68, pps.bytes());
    BitWriter idr;
    idr.ue(0);  // first_mb_in_slice
    idr.ue(7);  // I, all slices
    idr.ue(0);  // pps id
    idr.bits(0, 8);  // frame_num
    idr.ue(0);       // idr_pic_id
    idr.bit(0);      // no_output_of_prior_pics
    idr.bit(0);      // long_term_reference
    idr.se(0);       // slice_qp_delta
    idr.ue(1);       // deblocking off
    for (int i = 0; i < 4; ++i) {  // I_16x16, DC prediction, no coded coefficients
      idr.ue(3);
      idr.ue(0);
      idr.se(0);
      idr.bit(1);  // coeff_token: no DC coefficients
    }
    idr.trailing();
    appendNal(au, 0x65, idr.bytes());
    frameNum = 1;
    return au;
  }

  // A P picture that skips every macroblock (kept as a reference), followed by `filler` bytes of filler data.
  std::vector<std::uint8_t> skipFrame(std::size_t filler = 0) {
    std::vector<std::uint8_t> au;
    BitWriter p;
    p.ue(0);
    p.ue(5);  // P, all slices
    p.ue(0);
    p.bits(static_cast<std::uint64_t>(frameNum & 0xff), 8);
    p.bit(0);  // num_ref_idx_active_override
    p.bit(0);  // ref_pic_list_modification
    p.bit(0);  // adaptive_ref_pic_marking
    p.se(0);
    p.ue(1);
    p.ue(static_cast<std::uint32_t>(mbs()));  // mb_skip_run
    p.trailing();
    appendNal(au, 0x41, p.bytes());
    if (filler > 0) {
      std::vector<std::uint8_t> f(filler, 0xff);
      f.back() = 0x80;
      au.insert(au.end(), {0, 0, 0, 1, 0x0c});
      au.insert(au.end(), f.begin(), f.end());
    }
    ++frameNum;
    return au;
  }
};

void appendObu(std::vector<std::uint8_t>& tu, int type, const std::vector<std::uint8_t>& payload) {
  tu.push_back(static_cast<std::uint8_t>((type << 3) | 0x02));  // has_size_field
  std::size_t n = payload.size();
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    tu.push_back(b);
  } while (n);
  tu.insert(tu.end(), payload.begin(), payload.end());
}

int tileLog2(int blk, int target) {
  int k = 0;
  while ((blk << k) < target) ++k;
  return k;
}

// An AV1 key frame (reduced still-picture header) whose sequence header declares width x height.
std::vector<std::uint8_t> av1Keyframe(int width, int height) {
  std::vector<std::uint8_t> tu;
  appendObu(tu, 2, {});  // temporal delimiter
  BitWriter seq;
  seq.bits(0, 3);   // profile 0
  seq.bit(1);       // still_picture
  seq.bit(1);       // reduced_still_picture_header
  seq.bits(31, 5);  // level: no limits
  seq.bits(15, 4);
  seq.bits(15, 4);
  seq.bits(static_cast<std::uint64_t>(width - 1), 16);
  seq.bits(static_cast<std::uint64_t>(height - 1), 16);
  seq.bit(0);  // 64x64 superblocks
  seq.bit(0);
  seq.bit(0);
  seq.bit(0);  // superres
  seq.bit(0);  // cdef
  seq.bit(0);  // restoration
  seq.bit(0);  // 8 bit
  seq.bit(0);  // not monochrome
  seq.bit(0);  // no colour description
  seq.bit(0);  // colour range
  seq.bits(0, 2);
  seq.bit(0);  // separate_uv_delta_q
  seq.bit(0);  // film grain
  seq.trailing();
  appendObu(tu, 1, seq.bytes());

  BitWriter f;
  f.bit(0);  // disable_cdf_update
  f.bit(0);  // allow_screen_content_tools
  f.bit(0);  // render size = frame size
  const int miCols = 2 * ((width + 7) >> 3), miRows = 2 * ((height + 7) >> 3);
  const int sbCols = (miCols + 15) >> 4, sbRows = (miRows + 15) >> 4;
  const int minLog2TileCols = tileLog2(64, sbCols);
  const int maxLog2TileCols = tileLog2(1, std::min(sbCols, 64));
  const int maxLog2TileRows = tileLog2(1, std::min(sbRows, 64));
  const int minLog2Tiles = std::max(minLog2TileCols, tileLog2(2304, sbRows * sbCols));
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
    f.bits(0, colsLog2 + rowsLog2);  // context_update_tile_id
    f.bits(3, 2);                    // four-byte tile sizes
  }
  f.bits(100, 8);  // base_q_idx
  f.bit(0);
  f.bit(0);
  f.bit(0);  // no delta q
  f.bit(0);  // no quantiser matrix
  f.bit(0);  // no segmentation
  f.bit(0);  // no delta q present
  f.bits(0, 6);
  f.bits(0, 6);  // loop filter levels
  f.bits(0, 3);
  f.bit(0);
  f.bit(0);  // tx_mode_select
  f.bit(0);  // reduced_tx_set
  f.align();
  const int tiles = tileCols * tileRows;
  if (tiles > 1) {
    f.bit(0);  // no tile start and end
    f.align();
  }
  std::vector<std::uint8_t> frame = f.bytes();
  for (int i = 0; i < tiles; ++i) {
    // 256 zero bytes a tile: enough symbols for dav1d to decode every superblock of it.
    if (i + 1 < tiles) frame.insert(frame.end(), {255, 0, 0, 0});  // tile_size_minus_1, little-endian
    frame.insert(frame.end(), 256, 0);
  }
  appendObu(tu, 6, frame);
  return tu;
}

QByteArray noiseJpeg(int w, int h, int quality) {
  QImage img(w, h, QImage::Format_RGB32);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixel(x, y, rng());
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "JPEG", quality);
  return out;
}

// A small JPEG whose frame header claims `w` x `h`: its data ends long before the picture does.
QByteArray inflatedJpeg(int w, int h) {
  QByteArray jpeg = noiseJpeg(64, 64, 50);
  for (int i = 2; i + 8 < jpeg.size(); ++i) {
    const auto m = static_cast<std::uint8_t>(jpeg[i + 1]);
    if (static_cast<std::uint8_t>(jpeg[i]) == 0xff && (m == 0xc0 || m == 0xc2)) {
      jpeg[i + 5] = static_cast<char>(h >> 8);
      jpeg[i + 6] = static_cast<char>(h & 0xff);
      jpeg[i + 7] = static_cast<char>(w >> 8);
      jpeg[i + 8] = static_cast<char>(w & 0xff);
      break;
    }
  }
  return jpeg;
}

}  // namespace zelk::hostile
