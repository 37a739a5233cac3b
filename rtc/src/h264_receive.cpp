#include "h264_receive.hpp"

#include <gst/video/video.h>

#include <memory>

#include "zelk/cat.hpp"

namespace zelk::rtc::h264 {
namespace {

constexpr std::size_t kRtpHeader = 12;
constexpr int kStapA = 24, kFuA = 28, kFuB = 29;
constexpr int kIdr = 5, kSps = 7;

// The payload of an RTP packet, or nothing when it is not one.
std::optional<std::span<const std::uint8_t>> payload_of(std::span<const std::uint8_t> p) {
  if (p.size() < kRtpHeader || (p[0] >> 6) != 2) return std::nullopt;
  std::size_t header = kRtpHeader + 4 * (p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (p.size() < header + 4) return std::nullopt;
    header += 4 + 4 * ((std::size_t(p[header + 2]) << 8) | p[header + 3]);
  }
  std::size_t end = p.size();
  if (p[0] & 0x20) {
    const std::size_t pad = p[end - 1];
    if (pad == 0 || pad > end) return std::nullopt;
    end -= pad;
  }
  if (header >= end) return std::nullopt;
  return p.subspan(header, end - header);
}

// Whether the packet begins a NAL unit: anything but the middle or end of a fragmentation unit.
bool starts_nal(std::span<const std::uint8_t> payload) {
  const int type = payload[0] & 0x1f;
  if (type != kFuA && type != kFuB) return true;
  return payload.size() > 1 && (payload[1] & 0x80);
}

// What a sender in packetization mode 1 sends: single NAL units, STAP-A and FU-A.
bool readable(std::span<const std::uint8_t> payload) {
  const int type = payload[0] & 0x1f;
  return (type >= 1 && type <= 23) || type == kStapA || type == kFuA;
}

bool starts_key(int nal_type) { return nal_type == kIdr || nal_type == kSps; }

// Whether the packet carries (part of) a parameter set or an IDR slice.
bool carries_key(std::span<const std::uint8_t> payload) {
  const int type = payload[0] & 0x1f;
  if (type == kFuA) return payload.size() > 1 && starts_key(payload[1] & 0x1f);
  if (type != kStapA) return starts_key(type);
  for (std::size_t at = 1; at + 2 < payload.size();) {
    const std::size_t size = (std::size_t(payload[at]) << 8) | payload[at + 1];
    if (size == 0) break;
    if (starts_key(payload[at + 2] & 0x1f)) return true;
    at += 2 + size;
  }
  return false;
}

UnitBound::Verdict judge(UnitBound& bound, GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return UnitBound::Verdict::pass;
  const UnitBound::Verdict v = bound.packet(std::span<const std::uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  return v;
}

GstPadProbeReturn on_packet(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* bound = static_cast<UnitBound*>(data);
  bool keyframe = false;
  GstPadProbeReturn result = GST_PAD_PROBE_OK;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    const UnitBound::Verdict v = judge(*bound, GST_PAD_PROBE_INFO_BUFFER(info));
    keyframe = v == UnitBound::Verdict::drop_and_request_keyframe;
    if (v != UnitBound::Verdict::pass) result = GST_PAD_PROBE_DROP;
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    for (guint i = 0; i < gst_buffer_list_length(list);) {
      const UnitBound::Verdict v = judge(*bound, gst_buffer_list_get(list, i));
      keyframe = keyframe || v == UnitBound::Verdict::drop_and_request_keyframe;
      if (v == UnitBound::Verdict::pass) ++i;
      else gst_buffer_list_remove(list, i, 1);
    }
  }
  if (keyframe) gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  return result;
}

GstPadProbeReturn on_unit(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer && static_cast<UnitBound*>(data)->unit_delivered()) {
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_CORRUPTED);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

UnitBound::Verdict UnitBound::packet(std::span<const std::uint8_t> rtp) {
  auto payload = payload_of(rtp);
  if (!payload) return Verdict::pass;  // the depayloader refuses it on its own
  const std::uint16_t seq = static_cast<std::uint16_t>((rtp[2] << 8) | rtp[3]);
  const std::uint32_t ts = (std::uint32_t(rtp[4]) << 24) | (std::uint32_t(rtp[5]) << 16) |
                           (std::uint32_t(rtp[6]) << 8) | rtp[7];
  const bool marker = rtp[1] & 0x80;
  const bool gap = last_seq_ && seq != static_cast<std::uint16_t>(*last_seq_ + 1);
  last_seq_ = seq;
  // A gap within a unit breaks it; so does one after a unit without its marker (its last packets may be
  // what was lost).
  if (gap && !units_.empty() && !marker_) units_.back().broken = true;
  const bool begins = units_.empty() || ts != unit_ts_ || marker_;
  // The packets before this one have been through the depayloader: every unit but the one entering has
  // come out by now or never will. The one entering may still come out at this packet, which begins the
  // next: without a marker it ends there, and what the depayloader kept of a unit whose marker came in a
  // fragment it threw away goes out with the next timestamp.
  while (units_.size() > 1) {
    const Unit u = units_.front();
    units_.pop_front();
    if (!u.delivered && on_lost_) on_lost_(!u.broken, u.keyframe);
  }
  if (begins) {
    units_.push_back({.broken = gap});
    unit_ts_ = ts;
  }
  marker_ = marker;
  if (!readable(*payload)) return Verdict::drop_and_request_keyframe;
  if (carries_key(*payload)) units_.back().keyframe = true;
  if (dropping_) {
    if (ts == dropped_ts_ || !starts_nal(*payload)) return Verdict::drop;
    dropping_ = false;
    pending_ = 0;
  }
  pending_ += payload->size();
  if (pending_ <= kMaxUnitBytes) return Verdict::pass;
  dropping_ = true;
  dropped_ts_ = ts;
  return Verdict::drop_and_request_keyframe;
}

bool has_idr_slice(std::span<const std::uint8_t> au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
  return false;
}

bool UnitBound::unit_delivered() {
  pending_ = 0;
  for (Unit& u : units_) {
    if (u.delivered) continue;
    u.delivered = true;
    return u.broken;
  }
  return false;
}

Result<GstElement*> make_receive_bin(std::function<void(bool whole, bool keyframe)> on_lost) {
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(
      "rtph264depay name=depay request-keyframe=true wait-for-keyframe=true ! "
      "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false",
      TRUE, &error);
  if (!bin) {
    Error e(cat("H.264 receive chain could not be made: ", error ? error->message : "unknown"));
    g_clear_error(&error);
    return e;
  }
  auto* bound = new UnitBound(std::move(on_lost));
  // The bin owns the bound; both probes go before the bin does.
  g_object_set_data_full(G_OBJECT(bin), "zelk-unit-bound", bound, [](gpointer p) { delete static_cast<UnitBound*>(p); });
  GstElement* depay = gst_bin_get_by_name(GST_BIN(bin), "depay");
  GstPad* in = gst_element_get_static_pad(depay, "sink");
  GstPad* out = gst_element_get_static_pad(depay, "src");
  gst_pad_add_probe(in, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_packet, bound, nullptr);
  gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, on_unit, bound, nullptr);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(depay);
  return bin;
}

}  // namespace zelk::rtc::h264
