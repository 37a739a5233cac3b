// Statistics: the stack's report in the W3C form.
#include "peer_impl.hpp"

#include <algorithm>

namespace zelk::rtc {

Json Peer::Impl::value_to_json(const GValue* v) {
  GType t = G_VALUE_TYPE(v);
  if (G_VALUE_HOLDS_STRING(v)) return g_value_get_string(v) ? Json(g_value_get_string(v)) : Json(nullptr);
  if (t == G_TYPE_BOOLEAN) return Json(static_cast<bool>(g_value_get_boolean(v)));
  if (t == G_TYPE_INT) return Json(g_value_get_int(v));
  if (t == G_TYPE_UINT) return Json(g_value_get_uint(v));
  if (t == G_TYPE_INT64) return Json(g_value_get_int64(v));
  if (t == G_TYPE_UINT64) return Json(g_value_get_uint64(v));
  if (t == G_TYPE_DOUBLE) return Json(g_value_get_double(v));
  if (t == G_TYPE_FLOAT) return Json(g_value_get_float(v));
  if (G_TYPE_IS_ENUM(t)) {
    GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(t));
    GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
    Json out = ev ? Json(ev->value_nick) : Json(nullptr);
    g_type_class_unref(klass);
    return out;
  }
  return Json();  // discarded
}

std::string Peer::Impl::camel(std::string_view name) {
  std::string out;
  bool up = false;
  for (char ch : name) {
    if (ch == '-' || ch == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(g_ascii_toupper(ch)) : ch;
    up = false;
  }
  return out;
}

std::uint64_t Peer::Impl::restored_video_packets() {
  guint restored = 0;
  if (GstElement* rtx = rtx_receive.load()) g_object_get(rtx, "num-rtx-assoc-packets", &restored, nullptr);
  return restored;
}

Json Peer::Impl::stats_to_json(const GstStructure* reply) {
  Json reports = Json::array();
  gint n = gst_structure_n_fields(reply);
  std::uint32_t video_ssrc = rx_video.ssrc;
  bool have_video_inbound = false;
  // Not a W3C figure: the packets of video streams the remote description does not name, dropped while
  // none that it names had come (stream_choice.hpp). What tells a picture that never comes for that.
  const std::uint64_t unnamed = streams.unnamed_packets("video");
  for (gint i = 0; i < n; ++i) {
    const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* s = gst_value_get_structure(v);
    Json report = Json::object();
    for (gint f = 0; f < gst_structure_n_fields(s); ++f) {
      const char* name = gst_structure_nth_field_name(s, f);
      Json value = value_to_json(gst_structure_get_value(s, name));
      if (!value.is_discarded() && !value.is_null()) report[camel(name)] = std::move(value);
    }
    std::string type = report.value("type", "");
    // webrtcbin swaps the two candidate types; the id says which side a candidate is on, and the
    // candidate pair's localCandidateId/remoteCandidateId point at those ids.
    std::string id = report.value("id", "");
    if (id.starts_with("ice-candidate-local")) type = "local-candidate";
    else if (id.starts_with("ice-candidate-remote")) type = "remote-candidate";
    if (!type.empty()) report["type"] = type;
    if (type == "local-candidate" || type == "remote-candidate") {
      // webrtcbin names the type "candidate-type"; keep the standard spelling.
      if (report.contains("candidateType") && report["candidateType"].is_string()) {
        std::string ct = report["candidateType"];
        if (ct == "srflx" || ct == "server-reflexive") report["candidateType"] = "srflx";
        else if (ct == "relay" || ct == "relayed") report["candidateType"] = "relay";
      }
    }
    if (type == "inbound-rtp") {
      std::uint32_t ssrc = report.value("ssrc", 0u);
      bool video = (video_ssrc && ssrc == video_ssrc) || report.value("kind", "") == "video";
      if (offerer && ssrc && ssrc == rx_audio.ssrc) video = false;
      report["kind"] = video ? "video" : "audio";
      const Counters& c = video ? rx_video : rx_audio;
      report["packetsReceived"] = c.packets.load();
      report["bytesReceived"] = c.bytes.load();
      report["codecId"] = video ? "codec-video" : "codec-audio";
      if (video) {
        report["framesReceived"] = c.frames.load();
        report["keyFramesReceived"] = c.key_frames.load();
        // The stack counts only the requests of its own depayloader, if at all.
        auto counted = report.find("pliCount");
        const std::uint64_t stack_plis =
            counted != report.end() && counted->is_number_unsigned() ? counted->get<std::uint64_t>() : 0;
        report["pliCount"] = std::max(stack_plis, c.plis.load());
        report["retransmittedPacketsReceived"] = restored_video_packets();
        // The stack counts one stream's; every request that went out, of any stream, is a NACK sent.
        auto nacks = report.find("nackCount");
        const std::uint64_t stack_nacks =
            nacks != report.end() && nacks->is_number_unsigned() ? nacks->get<std::uint64_t>() : 0;
        report["nackCount"] = std::max(stack_nacks, c.nacks.load());
        report["unnamedStreamPackets"] = unnamed;
        if (have_video_inbound) continue;  // one report per received stream
        have_video_inbound = true;
      }
    }
    if (type == "codec") continue;  // replaced below by what was really negotiated
    reports.push_back(std::move(report));
  }
  if (offerer && (rx_video.codec >= 0 || unnamed > 0)) {
    if (!have_video_inbound) {
      reports.push_back({{"type", "inbound-rtp"}, {"id", "inbound-video"}, {"kind", "video"},
                         {"ssrc", rx_video.ssrc.load()}, {"codecId", "codec-video"},
                         {"packetsReceived", rx_video.packets.load()}, {"bytesReceived", rx_video.bytes.load()},
                         {"framesReceived", rx_video.frames.load()},
                         {"keyFramesReceived", rx_video.key_frames.load()}, {"pliCount", rx_video.plis.load()},
                         {"nackCount", rx_video.nacks.load()},
                         {"retransmittedPacketsReceived", restored_video_packets()},
                         {"unnamedStreamPackets", unnamed}});
    }
    if (rx_video.codec >= 0) {  // none while nothing was received
      const bool av1 = rx_video.codec == static_cast<int>(VideoCodec::av1);
      reports.push_back({{"type", "codec"}, {"id", "codec-video"}, {"mimeType", av1 ? "video/AV1" : "video/H264"},
                         {"clockRate", 90000}});
    }
  }
  if (offerer && rx_audio.ssrc) {
    reports.push_back({{"type", "codec"}, {"id", "codec-audio"}, {"mimeType", "audio/opus"},
                       {"clockRate", 48000}, {"channels", 2}});
  }
  return reports;
}

void Peer::get_stats(std::function<void(Result<Json>)> done) {
  std::shared_lock life_lock(impl_->life);
  if (impl_->closing || impl_->torn_down) return impl_->complete_ungated<Result<Json>>(std::move(done), Error("peer is closed"));
  struct Ctx {
    std::weak_ptr<Impl> self;
    std::function<void(Result<Json>)> done;
  };
  auto* ctx = new Ctx{impl_, std::move(done)};
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
        auto self = ctx->self.lock();
        const GstStructure* reply = gst_promise_get_reply(p);
        if (self) {
          if (!reply) {
            self->complete<Result<Json>>(std::move(ctx->done), Error("statistics not available"));
          } else {
            Json reports = self->stats_to_json(reply);
            self->complete<Result<Json>>(std::move(ctx->done), std::move(reports));
          }
        }
        gst_promise_unref(p);
      },
      ctx, nullptr);
  g_signal_emit_by_name(impl_->webrtc, "get-stats", nullptr, promise);
}

}  // namespace zelk::rtc
