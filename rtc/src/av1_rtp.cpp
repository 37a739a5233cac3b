#include "av1_rtp.hpp"

#include <algorithm>

#include "zelk/rtc/peer.hpp"

namespace zelk::rtc::av1 {
namespace {

constexpr int kObuSequenceHeader = 1;
constexpr int kObuTemporalDelimiter = 2;
constexpr int kObuTileList = 8;
constexpr int kObuPadding = 15;
constexpr std::size_t kRtpHeader = 12;
// Far above any real temporal unit; only there so a hostile stream cannot grow memory without end.
constexpr std::size_t kMaxUnitBytes = kMaxReceivedUnitBytes;

int obu_type(std::uint8_t header) { return (header >> 3) & 0x0f; }
bool obu_has_extension(std::uint8_t header) { return header & 0x04; }
bool obu_has_size(std::uint8_t header) { return header & 0x02; }
bool dropped_in_transport(int type) {
  return type == kObuTemporalDelimiter || type == kObuTileList || type == kObuPadding;
}

void write_rtp_header(std::vector<std::uint8_t>& p, bool marker, std::uint8_t pt, std::uint16_t seq,
                      std::uint32_t ts, std::uint32_t ssrc) {
  p = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | (pt & 0x7f)),
       static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
       static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
       static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts),
       static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
       static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
}

}  // namespace

std::size_t leb128_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void leb128_write(std::vector<std::uint8_t>& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value) byte |= 0x80;
    out.push_back(byte);
  } while (value);
}

std::size_t leb128_read(std::span<const std::uint8_t> in, std::uint64_t& value) {
  value = 0;
  for (std::size_t i = 0; i < in.size() && i < 8; ++i) {
    value |= std::uint64_t(in[i] & 0x7f) << (7 * i);
    if (!(in[i] & 0x80)) return i + 1;
  }
  return 0;
}

Payloader::Payloader(std::uint32_t ssrc, std::uint8_t payload_type, std::uint16_t first_sequence,
                     std::size_t mtu)
    : ssrc_(ssrc), pt_(payload_type), seq_(first_sequence), mtu_(std::max<std::size_t>(mtu, 64)) {}

std::vector<std::vector<std::uint8_t>> Payloader::packetize(std::span<const std::uint8_t> tu,
                                                            std::uint32_t rtp_timestamp) {
  // Split into OBUs without size fields: the element length in the payload carries the size.
  std::vector<std::vector<std::uint8_t>> obus;
  bool sequence_header = false;
  std::size_t i = 0;
  while (i < tu.size()) {
    std::uint8_t header = tu[i];
    std::size_t header_len = obu_has_extension(header) ? 2 : 1;
    if (i + header_len > tu.size()) return {};
    std::uint64_t size = tu.size() - i - header_len;
    std::size_t size_len = 0;
    if (obu_has_size(header)) {
      size_len = leb128_read(tu.subspan(i + header_len), size);
      if (size_len == 0) return {};
    }
    std::size_t start = i + header_len + size_len;
    if (size > tu.size() - start) return {};
    int type = obu_type(header);
    if (!dropped_in_transport(type)) {
      if (type == kObuSequenceHeader) sequence_header = true;
      std::vector<std::uint8_t> obu(tu.begin() + i, tu.begin() + i + header_len);
      obu[0] &= ~0x02;
      obu.insert(obu.end(), tu.begin() + start, tu.begin() + start + size);
      obus.push_back(std::move(obu));
    }
    i = start + size;
  }
  if (obus.empty()) return {};

  std::vector<std::vector<std::uint8_t>> packets;
  const std::size_t room = mtu_ - kRtpHeader - 1;
  std::vector<std::uint8_t> payload;
  bool continues_from_previous = false;
  auto flush = [&](bool continues_into_next, bool last) {
    std::vector<std::uint8_t> p;
    write_rtp_header(p, last, pt_, seq_++, rtp_timestamp, ssrc_);
    std::uint8_t agg = (continues_from_previous ? 0x80 : 0) | (continues_into_next ? 0x40 : 0);
    if (packets.empty() && sequence_header) agg |= 0x08;
    p.push_back(agg);
    p.insert(p.end(), payload.begin(), payload.end());
    packets.push_back(std::move(p));
    payload.clear();
    continues_from_previous = continues_into_next;
  };
  for (const auto& obu : obus) {
    std::size_t off = 0;
    while (off < obu.size()) {
      if (room - payload.size() < 2) flush(false, false);
      std::size_t space = room - payload.size();
      std::size_t take = std::min(obu.size() - off, space - 1);
      while (take > 0 && leb128_size(take) + take > space) --take;
      leb128_write(payload, take);
      payload.insert(payload.end(), obu.begin() + off, obu.begin() + off + take);
      off += take;
      if (off < obu.size()) flush(true, false);
    }
  }
  flush(false, true);
  return packets;
}

void Depayloader::reset_unit() {
  obus_.clear();
  partial_.clear();
  have_partial_ = false;
  unit_started_ = false;
  unit_bytes_ = 0;
  corrupt_ = false;
  broken_ = false;
  keyframe_ = false;
}

void Depayloader::drop_unit_data() {
  obus_.clear();
  obus_.shrink_to_fit();
  partial_.clear();
  partial_.shrink_to_fit();
}

std::size_t Depayloader::buffered_bytes() const {
  std::size_t total = partial_.capacity();
  for (const auto& o : obus_) total += o.capacity();
  return total;
}

void Depayloader::end_obu() {
  std::vector<std::uint8_t> obu = std::move(partial_);
  partial_.clear();
  have_partial_ = false;
  if (obu.empty()) {
    corrupt_ = true;
    return;
  }
  std::uint8_t header = obu[0];
  std::size_t header_len = obu_has_extension(header) ? 2 : 1;
  if (obu.size() < header_len || (header & 0x80)) {
    corrupt_ = true;
    return;
  }
  int type = obu_type(header);
  if (dropped_in_transport(type)) return;
  if (type == kObuSequenceHeader) keyframe_ = true;
  if (obu_has_size(header)) {
    // A sender may keep the size field; it must then describe exactly the element.
    std::uint64_t size = 0;
    std::size_t n = leb128_read(std::span(obu).subspan(header_len), size);
    if (n == 0 || size != obu.size() - header_len - n) corrupt_ = true;
    else obus_.push_back(std::move(obu));
    return;
  }
  std::vector<std::uint8_t> out(obu.begin(), obu.begin() + header_len);
  out[0] |= 0x02;
  leb128_write(out, obu.size() - header_len);
  out.insert(out.end(), obu.begin() + header_len, obu.end());
  obus_.push_back(std::move(out));
}

std::optional<TemporalUnit> Depayloader::finish_unit() {
  if (have_partial_) corrupt_ = true;
  std::optional<TemporalUnit> result;
  if (corrupt_ || obus_.empty()) count_lost();
  if (!corrupt_ && !obus_.empty()) {
    TemporalUnit unit;
    unit.data = {0x12, 0x00};  // temporal delimiter, which decoders expect at the head of a unit
    for (const auto& obu : obus_) unit.data.insert(unit.data.end(), obu.begin(), obu.end());
    unit.keyframe = keyframe_;
    unit.whole = !broken_;
    unit.rtp_timestamp = ts_;
    result = std::move(unit);
  }
  reset_unit();
  return result;
}

std::optional<TemporalUnit> Depayloader::push(std::span<const std::uint8_t> p) {
  if (p.size() < kRtpHeader || (p[0] >> 6) != 2) return std::nullopt;
  std::size_t header = kRtpHeader + 4 * (p[0] & 0x0f);
  if (p[0] & 0x10) {  // header extension
    if (p.size() < header + 4) return std::nullopt;
    header += 4 + 4 * ((std::size_t(p[header + 2]) << 8) | p[header + 3]);
  }
  std::size_t end = p.size();
  if (p[0] & 0x20) {  // padding
    std::size_t pad = p[end - 1];
    if (pad == 0 || pad > end) return std::nullopt;
    end -= pad;
  }
  if (header >= end) return std::nullopt;
  bool marker = p[1] & 0x80;
  std::uint16_t seq = (std::uint16_t(p[2]) << 8) | p[3];
  std::uint32_t ts = (std::uint32_t(p[4]) << 24) | (std::uint32_t(p[5]) << 16) | (std::uint32_t(p[6]) << 8) | p[7];

  bool gap = last_seq_ && std::uint16_t(*last_seq_ + 1) != seq;
  last_seq_ = seq;
  if (unit_started_ && ts != ts_) {
    // The previous unit never saw its marker: lost, with its last packets when there is a gap.
    broken_ = broken_ || gap;
    count_lost();
    reset_unit();
  }
  if (!unit_started_) {
    unit_started_ = true;
    ts_ = ts;
    // Lost packets only hurt the unit they fall into; a unit that starts after the gap is delivered
    // unless it begins with a continuation (checked below), but not as whole.
    broken_ = gap;
  } else if (gap) {
    corrupt_ = true;
    broken_ = true;
  }

  if (corrupt_) {
    // Nothing of a broken unit is delivered, so nothing of it is kept: a sender that never ends its unit
    // costs no memory. The next unit (a new timestamp or after the marker) starts afresh.
    drop_unit_data();
    if (marker) return finish_unit();
    return std::nullopt;
  }

  std::span<const std::uint8_t> payload = p.subspan(header, end - header);
  std::uint8_t agg = payload[0];
  bool z = agg & 0x80, y = agg & 0x40, n = agg & 0x08;
  unsigned w = (agg >> 4) & 0x03;
  if (n) keyframe_ = true;
  if (z != have_partial_) {
    corrupt_ = true;
    partial_.clear();
    have_partial_ = false;
  }
  std::size_t pos = 1;
  unsigned index = 0;
  bool z_pending = z;
  while (pos < payload.size()) {
    std::uint64_t len = 0;
    if (w != 0 && index + 1 == w) {
      len = payload.size() - pos;
    } else {
      std::size_t n_len = leb128_read(payload.subspan(pos), len);
      if (n_len == 0) { corrupt_ = true; break; }
      pos += n_len;
    }
    if (len > payload.size() - pos) { corrupt_ = true; break; }
    if (unit_bytes_ + len > kMaxUnitBytes) { corrupt_ = true; break; }
    unit_bytes_ += len;
    if (!(z_pending && have_partial_)) {
      partial_.clear();
    }
    z_pending = false;
    partial_.insert(partial_.end(), payload.begin() + pos, payload.begin() + pos + len);
    pos += len;
    ++index;
    bool last = pos >= payload.size() || (w != 0 && index == w);
    if (last && y) {
      have_partial_ = true;
    } else {
      end_obu();
    }
    if (w != 0 && index == w) break;
  }
  if (corrupt_) drop_unit_data();
  if (marker) return finish_unit();
  return std::nullopt;
}

}  // namespace zelk::rtc::av1
