#pragma once
// AV1 over RTP: the aggregation header (Z continuation, Y continues, W element count, N new coded
// video sequence) and length-prefixed OBU elements. The stack we build on has neither direction, so
// both live here, free of GStreamer so they can be tested on their own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zelk::rtc::av1 {

// One temporal unit (OBUs as an encoder writes them, with size fields) to whole RTP packets.
class Payloader {
 public:
  Payloader(std::uint32_t ssrc, std::uint8_t payload_type, std::uint16_t first_sequence, std::size_t mtu = 1200);
  void set_payload_type(std::uint8_t pt) { pt_ = pt; }
  // Empty when the unit holds no OBU worth sending (or is malformed).
  std::vector<std::vector<std::uint8_t>> packetize(std::span<const std::uint8_t> temporal_unit,
                                                   std::uint32_t rtp_timestamp);

 private:
  std::uint32_t ssrc_;
  std::uint8_t pt_;
  std::uint16_t seq_;
  std::size_t mtu_;
};

struct TemporalUnit {
  std::vector<std::uint8_t> data;  // a temporal delimiter, then OBUs with size fields
  bool keyframe = false;           // starts a new coded video sequence
  bool whole = true;               // no packet was lost among or just before its packets
  std::uint32_t rtp_timestamp = 0;
};

// RTP packets (in sequence order, as the jitter buffer gives them) back to temporal units. A lost
// packet drops the unit it belonged to; malformed payloads are dropped, never trusted. A unit above
// 32 MiB is dropped too, and nothing more of it is kept until the next unit begins. A unit after a gap
// is handed out when nothing of it is missing to be seen, but not as whole: its first packets, or units
// it refers to, may be what was lost.
class Depayloader {
 public:
  // Whole packets, RTP header included. Returns a unit when this packet completed one.
  std::optional<TemporalUnit> push(std::span<const std::uint8_t> rtp_packet);
  // Memory held for the unit being assembled.
  std::size_t buffered_bytes() const;
  // The units dropped since the last call: those that arrived whole (malformed, or too large) and those
  // with packets lost, of which `broken_keys` carried the start of a key frame.
  struct Lost {
    unsigned whole = 0, broken = 0, broken_keys = 0;
  };
  Lost take_lost() { return std::exchange(lost_, {}); }

 private:
  void reset_unit();
  void count_lost() {
    (broken_ ? lost_.broken : lost_.whole)++;
    if (broken_ && keyframe_) lost_.broken_keys++;
  }
  void drop_unit_data();
  std::optional<TemporalUnit> finish_unit();
  void end_obu();

  std::vector<std::vector<std::uint8_t>> obus_;
  std::vector<std::uint8_t> partial_;  // an OBU still continuing into the next packet
  bool have_partial_ = false;
  bool unit_started_ = false;
  std::size_t unit_bytes_ = 0;  // element bytes taken into the unit so far
  bool corrupt_ = false;
  bool broken_ = false;  // packets were lost among or just before the unit's
  bool keyframe_ = false;
  Lost lost_;
  std::uint32_t ts_ = 0;
  std::optional<std::uint16_t> last_seq_;
};

// Helpers shared with the tests.
std::size_t leb128_size(std::uint64_t value);
void leb128_write(std::vector<std::uint8_t>& out, std::uint64_t value);
// Bytes read, 0 when malformed or truncated.
std::size_t leb128_read(std::span<const std::uint8_t> in, std::uint64_t& value);

}  // namespace zelk::rtc::av1
