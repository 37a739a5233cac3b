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

// An AV1 key frame (reduced still-picture header) whose sequence header declares width x height.
std::vector<std::uint8_t> av1Keyframe(int width, int height) {
  const rtc::test::Av1Sequence seq{.width = width, .height = height};
  std::vector<std::uint8_t> tu;
  rtc::test::append_obu(tu, 2, {});  // temporal delimiter
  rtc::test::append_obu(tu, 1, seq.header());
  rtc::test::append_obu(tu, 6, seq.key_frame());
  return tu;
}

// A temporal unit that hides a 4:4:4 12-bit video sequence behind an OBU with its reserved bit set: the
// sequence header, then eight hidden key frames, one for each reference slot.
std::vector<std::uint8_t> av1HiddenSequence(int width, int height) {
  const rtc::test::Av1Sequence seq{.width = width, .height = height, .chroma_format_idc = 3, .bit_depth = 12,
                                   .still = false};
  std::vector<std::uint8_t> tu;
  rtc::test::append_obu(tu, 2, {});  // temporal delimiter
  // Metadata of a private type, with obu_reserved_1bit set (padding would not cross the transport).
  tu.insert(tu.end(), {(5 << 3) | 0x02 | 0x01, 2, 6, 0x80});
  rtc::test::append_obu(tu, 1, seq.header());
  for (int slot = 0; slot < 8; ++slot) rtc::test::append_obu(tu, 6, seq.key_frame(1u << slot));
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
