#include "av1_rtp.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zelk::rtc::av1 {
namespace {

// An OBU with a size field: type, optional extension byte, payload of `size` bytes of `fill`.
std::vector<std::uint8_t> obu(int type, std::size_t size, std::uint8_t fill, bool extension = false) {
  std::vector<std::uint8_t> o{static_cast<std::uint8_t>((type << 3) | 0x02 | (extension ? 0x04 : 0))};
  if (extension) o.push_back(0x28);
  leb128_write(o, size);
  o.insert(o.end(), size, fill);
  return o;
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Av1Rtp, RoundTripsTemporalUnitsOfEverySize) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> tu;
    bool keyframe;
  } cases[] = {
      {"one small frame", join({obu(2, 0, 0), obu(6, 10, 0xaa)}), false},
      {"key frame with sequence header", join({obu(2, 0, 0), obu(1, 12, 0x11), obu(6, 3000, 0xbb)}), true},
      {"OBU exactly filling a packet", join({obu(6, 1186, 0xcc)}), false},
      {"large frame over many packets", join({obu(1, 12, 0x11), obu(6, 200000, 0xdd)}), true},
      {"extension header and several OBUs", join({obu(3, 20, 1, true), obu(4, 5000, 2, true), obu(5, 7, 3)}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Payloader pay(0x1234, 45, 65530);  // sequence numbers wrap inside the unit
    Depayloader depay;
    auto packets = pay.packetize(c.tu, 9000);
    ASSERT_FALSE(packets.empty());
    std::optional<TemporalUnit> out;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_LE(packets[i].size(), 1200u);
      EXPECT_EQ((packets[i][1] & 0x80) != 0, i + 1 == packets.size()) << "marker only on the last packet";
      auto r = depay.push(packets[i]);
      if (i + 1 < packets.size()) EXPECT_FALSE(r);
      else out = std::move(r);
    }
    ASSERT_TRUE(out);
    // What comes back: a temporal delimiter, then every OBU but the sender's delimiter, with sizes.
    std::vector<std::uint8_t> expected{0x12, 0x00};
    std::size_t i = 0;
    while (i < c.tu.size()) {
      std::size_t hl = (c.tu[i] & 0x04) ? 2 : 1;
      std::uint64_t size = 0;
      std::size_t n = leb128_read(std::span(c.tu).subspan(i + hl), size);
      if (((c.tu[i] >> 3) & 0x0f) != 2) expected.insert(expected.end(), c.tu.begin() + i, c.tu.begin() + i + hl + n + size);
      i += hl + n + size;
    }
    EXPECT_EQ(out->data, expected);
    EXPECT_EQ(out->keyframe, c.keyframe);
    EXPECT_EQ(out->rtp_timestamp, 9000u);
  }
}

TEST(Av1Rtp, LossDropsOnlyTheUnitItHit) {
  Payloader pay(1, 45, 100);
  Depayloader depay;
  auto first = pay.packetize(obu(6, 5000, 1), 3000);
  auto second = pay.packetize(obu(6, 5000, 2), 6000);
  ASSERT_GT(first.size(), 2u);
  for (std::size_t i = 0; i < first.size(); ++i)
    if (i != 1) {
      EXPECT_FALSE(depay.push(first[i]));
    }
  std::optional<TemporalUnit> out;
  for (auto& p : second) out = depay.push(p);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->rtp_timestamp, 6000u);
  EXPECT_TRUE(out->whole);
  const Depayloader::Lost lost = depay.take_lost();
  EXPECT_EQ(lost.broken, 1u);
  EXPECT_EQ(lost.whole, 0u);
  // A unit lost whole, then one right after that gap: it comes out, but not as whole (its first packet
  // may be what was lost).
  (void)pay.packetize(obu(6, 100, 3), 9000);
  out = depay.push(pay.packetize(obu(6, 100, 4), 12000).front());
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->whole);
}

TEST(Av1Rtp, MalformedPacketsGiveNothingAndDoNotDerailTheNextUnit) {
  std::vector<std::vector<std::uint8_t>> bad = {
      {},                                                    // empty
      {0x80, 0xad, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},             // header only
      {0x80, 0xad, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0x00, 0xff},  // truncated element length
      {0x80, 0xad, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0x00, 0x7f, 0x30},  // length past the end
      {0x80, 0xad, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1, 0x80, 0x01, 0x30},  // continuation of nothing
      {0x40, 0xad, 0, 5, 0, 0, 0, 1, 0, 0, 0, 1, 0x00, 0x01, 0x30},  // not RTP version 2
      {0xa0, 0xad, 0, 6, 0, 0, 0, 1, 0, 0, 0, 1, 0x00, 0x01, 0x30, 0x40},  // padding longer than packet
      {0x80, 0xad, 0, 7, 0, 0, 0, 1, 0, 0, 0, 1, 0x00, 0x01, 0x80},  // OBU with forbidden bit
  };
  Depayloader depay;
  for (auto& p : bad) EXPECT_FALSE(depay.push(p));
  Payloader pay(1, 45, 8);
  std::optional<TemporalUnit> out;
  for (auto& p : pay.packetize(obu(6, 10, 9), 5)) out = depay.push(p);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->whole);
  // Each malformed packet that carried its marker was a unit of its own, which arrived whole; the last,
  // after the packets the depayloader could not read as RTP at all, counts as one with packets lost.
  const Depayloader::Lost lost = depay.take_lost();
  EXPECT_EQ(lost.whole, 3u);
  EXPECT_EQ(lost.broken, 1u);
}

TEST(Av1Rtp, AUnitThatNeverEndsKeepsNoMoreThanTheUnitBoundAndTheNextUnitArrives) {
  // One OBU continued packet after packet under one timestamp, without a marker: 96 MiB in 60 KB
  // pieces, three times the 32 MiB bound of a unit.
  constexpr std::size_t kPiece = 60000;
  auto packet = [](std::uint16_t seq, bool first) {
    std::vector<std::uint8_t> p{0x80, 45, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                0, 0, 0x0b, 0xb8, 0, 0, 0, 1};
    p.push_back(first ? 0x40 : 0xc0);  // Y, and Z after the first
    leb128_write(p, kPiece);
    if (first) p.push_back(6 << 3);  // a frame OBU, no size field
    p.resize(p.size() + kPiece - (first ? 1 : 0), 0x5a);
    return p;
  };
  Depayloader depay;
  std::size_t most = 0;
  std::uint16_t seq = 0;
  for (std::size_t sent = 0; sent < (96u << 20); sent += kPiece) {
    EXPECT_FALSE(depay.push(packet(seq, seq == 0)));
    ++seq;
    most = std::max(most, depay.buffered_bytes());
  }
  // What the unit took stays within the bound; the buffer that holds it may have grown to twice that.
  EXPECT_LE(most, 2 * (32u << 20));
  EXPECT_LT(depay.buffered_bytes(), 2 * kPiece);  // nothing of the dropped unit is kept

  Payloader pay(1, 45, seq);
  std::optional<TemporalUnit> out;
  for (auto& p : pay.packetize(obu(6, 3000, 7), 6000)) out = depay.push(p);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->rtp_timestamp, 6000u);
}

TEST(Av1Rtp, PayloaderRefusesMalformedUnits) {
  Payloader pay(1, 45, 0);
  EXPECT_TRUE(pay.packetize(std::vector<std::uint8_t>{0x32, 0x7f, 1}, 0).empty());  // size past the end
  EXPECT_TRUE(pay.packetize(obu(2, 0, 0), 0).empty());                            // only a delimiter
}

}  // namespace
}  // namespace zelk::rtc::av1
