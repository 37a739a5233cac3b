#pragma once
// The pictures and bit streams the hostile host's variants send: H.264 and AV1 headers that declare
// whatever size and format a variant asks for (the H.264 streams are the WebRTC test support's), and
// JPEG pictures.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include "support/bit_writer.hpp"

namespace zelk::hostile {

using rtc::test::BitWriter;
using rtc::test::H264Stream;

int tileLog2(int blk, int target) {
  int k = 0;
  while ((blk << k) < target) ++k;
  return k;
}

// An AV1 key frame (reduced still-picture header) whose sequence header declares width x height.
std::vector<std::uint8_t> av1Keyframe(int width, int height) {
  std::vector<std::uint8_t> tu;
  rtc::test::append_obu(tu, 2, {});  // temporal delimiter
  rtc::test::append_obu(tu, 1, rtc::test::Av1Sequence{.width = width, .height = height}.header());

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
    f.u(colsLog2 + rowsLog2, 0);  // context_update_tile_id
    f.u(2, 3);                     // four-byte tile sizes
  }
  f.u(8, 100);  // base_q_idx
  f.bit(0);
  f.bit(0);
  f.bit(0);  // no delta q
  f.bit(0);  // no quantiser matrix
  f.bit(0);  // no segmentation
  f.bit(0);  // no delta q present
  f.u(6, 0);
  f.u(6, 0);  // loop filter levels
  f.u(3, 0);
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
  rtc::test::append_obu(tu, 6, frame);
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
