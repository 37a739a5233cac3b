// Sending (answerer): the send tracks, their binding to the negotiated codec, the media writes.
#include "peer_impl.hpp"

namespace zelk::rtc {

Status Peer::Impl::declare_send_track(SendTrack& t, MediaKind kind, VideoCodec codec, TrackName name) {
  std::shared_lock life_lock(life);
  std::lock_guard lock(mu);
  if (closing || torn_down) return Error("peer is closed");
  if (offerer) return Error("this peer receives media");
  if (remote_set) return Error("tracks must be added before the remote description");
  if (t.declared) return Error("the track exists already");
  std::lock_guard send_lock(send_mu);
  bool av1 = kind == MediaKind::video && codec == VideoCodec::av1;
  t.src = gst_element_factory_make("appsrc", nullptr);
  t.filter = gst_element_factory_make("capsfilter", nullptr);
  t.pay = av1 ? nullptr
              : gst_element_factory_make(kind == MediaKind::video ? "rtph264pay" : "rtpopuspay", nullptr);
  if (kind == MediaKind::video && !av1) t.profile = gst_element_factory_make("capssetter", nullptr);
  if (!t.src || !t.filter || (!av1 && !t.pay) || (kind == MediaKind::video && !av1 && !t.profile))
    return Error("media elements could not be made");
  t.ssrc = random_u32();
  t.name = std::move(name);
  t.codec = codec;
  t.rtp_offset = random_u32();
  GstCaps* caps = gst_caps_from_string(
      kind == MediaKind::audio ? "audio/x-opus,channel-mapping-family=0,channels=2,rate=48000"
      : av1 ? "application/x-rtp,media=video,clock-rate=90000,encoding-name=AV1"
            : "video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(t.src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
               "block", FALSE, nullptr);
  gst_caps_unref(caps);
  if (t.pay) {
    g_object_set(t.pay, "ssrc", t.ssrc, "mtu", 1200u, nullptr);
    // Parameter sets travel in the key frames themselves. Letting the payloader insert them again
    // puts a copy before every slice of a key frame, and a receiver then cuts the frame in two.
    if (kind == MediaKind::video) g_object_set(t.pay, "config-interval", 0, "aggregate-mode", 1, nullptr);
  }
  gst_bin_add_many(GST_BIN(pipe), t.src, t.filter, nullptr);
  if (t.pay) gst_bin_add(GST_BIN(pipe), t.pay);
  if (t.profile) gst_bin_add(GST_BIN(pipe), t.profile);
  gboolean linked = t.profile ? gst_element_link_many(t.src, t.pay, t.profile, t.filter, nullptr)
                    : t.pay   ? gst_element_link_many(t.src, t.pay, t.filter, nullptr)
                              : gst_element_link(t.src, t.filter);
  if (!linked) return Error("media elements could not be linked");
#ifdef ZELK_TEST_HOOKS
  if (kind == MediaKind::video && t.pay && test_rewrite) {
    GstPad* out = gst_element_get_static_pad(t.pay, "src");
    gst_pad_add_probe(out, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_test_rewrite, this, nullptr);
    gst_object_unref(out);
  }
#endif
  if (kind == MediaKind::video) {
    GstPad* pad = gst_element_get_static_pad(t.filter, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event, this, nullptr);
    gst_object_unref(pad);
    if (av1) t.av1 = std::make_unique<av1::Payloader>(t.ssrc, 45, static_cast<std::uint16_t>(random_u32()));
  }
  for (GstElement* e : {t.src, t.pay, t.profile, t.filter})
    if (e) gst_element_sync_state_with_parent(e);
  t.declared = true;
  return ok();
}

void Peer::Impl::bind_send_track(SendTrack& t, const GstSDPMessage* sdp, MediaKind kind) {
  if (!t.declared) return;
  const char* encoding = kind == MediaKind::audio ? "OPUS" : t.codec == VideoCodec::av1 ? "AV1" : "H264";
  CodecChoice choice = choose_codec(sdp, kind == MediaKind::audio ? "audio" : "video", encoding);
  if (!choice.caps) return;
  std::lock_guard send_lock(send_mu);
  GstCaps* filter_caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING,
                                             kind == MediaKind::audio ? "audio" : "video", "payload",
                                             G_TYPE_INT, choice.pt, "ssrc", G_TYPE_UINT, t.ssrc, nullptr);
  g_object_set(t.filter, "caps", filter_caps, nullptr);
  gst_caps_unref(filter_caps);
  if (t.pay) g_object_set(t.pay, "pt", static_cast<guint>(choice.pt), nullptr);
  if (t.pay && kind == MediaKind::video) {
    // Accepting the extension in the answer and writing it on every packet is what makes a browser
    // drop its jitter buffer for this stream.
    if (guint id = offered_extension_id(sdp, "video", kPlayoutDelayUri); id != 0) {
      gst_structure_set(gst_caps_get_structure(choice.caps, 0), cat("extmap-", id).c_str(), G_TYPE_STRING,
                        std::string(kPlayoutDelayUri).c_str(), nullptr);
      GstRTPHeaderExtension* ext = make_zero_playout_delay(id);
      g_signal_emit_by_name(t.pay, "add-extension", ext);
      gst_object_unref(ext);
    }
  }
  if (t.profile) {
    const char* plid = gst_structure_get_string(gst_caps_get_structure(choice.caps, 0), "profile-level-id");
    if (plid) {
      GstCaps* over = gst_caps_new_simple("application/x-rtp", "profile-level-id", G_TYPE_STRING, plid, nullptr);
      g_object_set(t.profile, "caps", over, "join", TRUE, "replace", FALSE, nullptr);
      gst_caps_unref(over);
    }
  }
  if (t.av1) {
    t.av1->set_payload_type(static_cast<std::uint8_t>(choice.pt));
    GstCaps* src_caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                            "clock-rate", G_TYPE_INT, 90000, "encoding-name", G_TYPE_STRING,
                                            "AV1", "payload", G_TYPE_INT, choice.pt, "ssrc", G_TYPE_UINT,
                                            t.ssrc, nullptr);
    g_object_set(t.src, "caps", src_caps, nullptr);
    gst_caps_unref(src_caps);
  }
  GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
  if (!sink) {
    gst_caps_unref(choice.caps);
    report_error(Error("webrtcbin gave no sink pad"));
    return;
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                 choice.caps, "do-nack", kind == MediaKind::video, nullptr);
    gst_object_unref(transceiver);
  }
  gst_caps_unref(choice.caps);
  GstPad* src = gst_element_get_static_pad(t.filter, "src");
  // An appsrc pushed before this link is made stops for good, so media is refused until here.
  if (gst_pad_link(src, sink) == GST_PAD_LINK_OK) {
    t.pt = static_cast<std::uint8_t>(choice.pt);
    t.linked = true;
  } else {
    report_error(Error("media could not be linked to webrtcbin"));
  }
  gst_object_unref(src);
  gst_object_unref(sink);
}

void Peer::Impl::name_send_tracks(GstSDPMessage* answer) {
  std::lock_guard send_lock(send_mu);
  // "<ssrc> msid:..." lines, the stack's own naming of each SSRC it sends in a section (a repair stream's
  // too), become the track's.
  auto msid_of = [](const GstSDPAttribute* a) -> std::optional<std::string_view> {
    if (std::strcmp(a->key, "ssrc") != 0 || !a->value) return std::nullopt;
    std::string_view v(a->value);
    auto blank = v.find(' ');
    if (blank == std::string_view::npos || !v.substr(blank + 1).starts_with("msid:")) return std::nullopt;
    return v.substr(0, blank);
  };
  for (const SendTrack* t : {&video, &audio}) {
    if (!t->declared || t->name.track.empty()) continue;
    const std::string msid = cat(t->name.stream, " ", t->name.track);
    const std::string own = cat(t->ssrc);
    // The track's section is the one that names its SSRC.
    for (guint m = 0; m < gst_sdp_message_medias_len(answer); ++m) {
      auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, m));
      bool ours = false;
      for (guint i = 0; i < gst_sdp_media_attributes_len(media) && !ours; ++i)
        ours = msid_of(gst_sdp_media_get_attribute(media, i)) == std::optional<std::string_view>(own);
      if (!ours) continue;
      for (guint i = gst_sdp_media_attributes_len(media); i-- > 0;) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (std::strcmp(a->key, "msid") == 0) {
          gst_sdp_media_remove_attribute(media, i);
        } else if (auto ssrc = msid_of(a)) {
          GstSDPAttribute named;
          gst_sdp_attribute_set(&named, "ssrc", cat(*ssrc, " msid:", msid).c_str());
          gst_sdp_media_replace_attribute(media, i, &named);
        }
      }
      gst_sdp_media_add_attribute(media, "msid", msid.c_str());
    }
  }
}

bool Peer::Impl::pass_repair_request() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(repair_mu);
  if (now - repair_window_start >= kRepairWindow) {
    repair_window_start = now;
    repairs_in_window = 0;
  }
  return repairs_in_window++ < kRepairsPerWindow;
}

GstPadProbeReturn Peer::Impl::on_repair_request(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
      !gst_event_has_name(event, "GstRTPRetransmissionRequest"))
    return GST_PAD_PROBE_OK;
#ifdef ZELK_TEST_HOOKS
  static_cast<Impl*>(data)->repair_requests_heard++;
#endif
  return static_cast<Impl*>(data)->pass_repair_request() ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

GstPadProbeReturn Peer::Impl::on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && gst_video_event_is_force_key_unit(event)) {
    static_cast<Impl*>(data)->emit([](Impl& s) {
      if (s.handlers.on_keyframe_request) s.handlers.on_keyframe_request();
    });
  }
  return GST_PAD_PROBE_OK;
}

Status Peer::add_video_track(VideoCodec codec, TrackName name) {
  return impl_->declare_send_track(impl_->video, MediaKind::video, codec, std::move(name));
}

Status Peer::add_audio_track(TrackName name) {
  return impl_->declare_send_track(impl_->audio, MediaKind::audio, VideoCodec::h264, std::move(name));
}

Result<std::uint8_t> Peer::negotiated_payload_type(MediaKind kind) const {
  std::lock_guard lock(impl_->send_mu);
  const auto& t = kind == MediaKind::video ? impl_->video : impl_->audio;
  if (!t.declared) return Error("no such track");
  if (!t.pt) return Error("no codec negotiated");
  return *t.pt;
}

std::optional<std::uint32_t> Peer::ssrc(MediaKind kind) const {
  std::lock_guard lock(impl_->send_mu);
  const auto& t = kind == MediaKind::video ? impl_->video : impl_->audio;
  if (!t.declared) return std::nullopt;
  return t.ssrc;
}

Status Peer::write_video(std::span<const std::uint8_t> au, std::chrono::nanoseconds duration, bool keyframe) {
  auto& t = impl_->video;
  if (au.empty()) return Error("empty access unit");
  std::shared_lock life_lock(impl_->life);
  std::lock_guard lock(impl_->send_mu);
  if (impl_->closing || impl_->torn_down) return Error("peer is closed");
  if (!t.declared) return Error("no video track");
  if (!t.linked) return Error("video track not negotiated");
  GstClockTime pts = impl_->running_time();
  if (t.av1) {
    std::uint32_t ts = t.rtp_offset + static_cast<std::uint32_t>(gst_util_uint64_scale(pts, 90000, GST_SECOND));
    auto packets = t.av1->packetize(au, ts);
    if (packets.empty()) return Error("AV1 temporal unit not understood");
    for (auto& p : packets) {
      GstBuffer* b = gst_buffer_new_memdup(p.data(), p.size());
      GST_BUFFER_PTS(b) = pts;
      if (!keyframe) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
      GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(t.src), b);
      if (r != GST_FLOW_OK) return Error(cat("video sample refused: ", gst_flow_get_name(r)));
    }
    return ok();
  }
  GstBuffer* b = gst_buffer_new_memdup(au.data(), au.size());
  GST_BUFFER_PTS(b) = pts;
  GST_BUFFER_DURATION(b) = static_cast<GstClockTime>(duration.count());
  if (!keyframe) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(t.src), b);
  if (r != GST_FLOW_OK) return Error(cat("video sample refused: ", gst_flow_get_name(r)));
  return ok();
}

Status Peer::write_audio(std::span<const std::uint8_t> packet) {
  auto& t = impl_->audio;
  if (packet.empty()) return Error("empty audio packet");
  std::shared_lock life_lock(impl_->life);
  std::lock_guard lock(impl_->send_mu);
  if (impl_->closing || impl_->torn_down) return Error("peer is closed");
  if (!t.declared) return Error("no audio track");
  if (!t.linked) return Error("audio track not negotiated");
  constexpr GstClockTime kStep = 20 * GST_MSECOND;
  GstClockTime now = impl_->running_time();
  // The receiver conceals sound whose time stamps wobble: step exactly 20 ms, and start again from the
  // clock only after a real pause or when the packets run far ahead of it.
  GstClockTime pts = t.next_audio_pts;
  bool resync = pts == GST_CLOCK_TIME_NONE || now > pts + 10 * kStep || pts > now + 10 * kStep;
  if (resync) pts = now;
  GstBuffer* b = gst_buffer_new_memdup(packet.data(), packet.size());
  GST_BUFFER_PTS(b) = pts;
  GST_BUFFER_DURATION(b) = kStep;
  if (resync) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DISCONT);
  t.next_audio_pts = pts + kStep;
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(t.src), b);
  if (r != GST_FLOW_OK) return Error(cat("audio sample refused: ", gst_flow_get_name(r)));
  return ok();
}

#ifdef ZELK_TEST_HOOKS
void Peer::test_rewrite_video_payloads(std::function<void(std::span<std::uint8_t>)> rewrite) {
  impl_->test_rewrite = std::move(rewrite);
}

std::uint64_t Peer::test_repair_requests_heard() const { return impl_->repair_requests_heard.load(); }

Status Peer::test_send_video_packet(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t timestamp, bool marker,
                                   std::span<const std::uint8_t> payload) {
  auto& t = impl_->video;
  std::shared_lock life_lock(impl_->life);
  std::lock_guard lock(impl_->send_mu);
  if (impl_->closing || impl_->torn_down) return Error("peer is closed");
  if (!t.declared || !t.linked || !t.pt) return Error("video track not negotiated");
  GstBuffer* b = gst_rtp_buffer_new_allocate(static_cast<guint>(payload.size()), 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp)) {
    gst_buffer_unref(b);
    return Error("RTP packet not made");
  }
  gst_rtp_buffer_set_ssrc(&rtp, ssrc);
  gst_rtp_buffer_set_seq(&rtp, seq);
  gst_rtp_buffer_set_timestamp(&rtp, timestamp);
  gst_rtp_buffer_set_marker(&rtp, marker);
  gst_rtp_buffer_set_payload_type(&rtp, *t.pt);
  if (!payload.empty()) std::memcpy(gst_rtp_buffer_get_payload(&rtp), payload.data(), payload.size());
  gst_rtp_buffer_unmap(&rtp);
  GST_BUFFER_PTS(b) = impl_->running_time();
  // The track's own packets come from its source's thread; the sink pad's stream lock orders the two.
  GstPad* out = gst_element_get_static_pad(t.filter, "src");
  const GstFlowReturn r = gst_pad_push(out, b);
  gst_object_unref(out);
  if (r != GST_FLOW_OK) return Error(cat("RTP packet refused: ", gst_flow_get_name(r)));
  return ok();
}

GstPadProbeReturn Peer::Impl::on_test_rewrite(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const auto rewrite = [self](GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) return;
    auto* payload = static_cast<std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
    self->test_rewrite(std::span<std::uint8_t>(payload, gst_rtp_buffer_get_payload_len(&rtp)));
    gst_rtp_buffer_unmap(&rtp);
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    rewrite(buffer);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) rewrite(gst_buffer_list_get_writable(list, i));
  }
  return GST_PAD_PROBE_OK;
}
#endif

bool Peer::request_keyframe() {
  if (impl_->closing || !impl_->pass_keyframe_request()) return false;
  auto impl = impl_;
  detail::post([impl] {
    if (impl->closing) return;
    GstIterator* it = gst_element_iterate_src_pads(impl->webrtc);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* pad = GST_PAD(g_value_get_object(&item));
      GstCaps* caps = gst_pad_get_current_caps(pad);
      bool video = false;
      if (caps && gst_caps_get_size(caps) > 0) {
        const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
        video = media && std::strcmp(media, "video") == 0;
      }
      if (caps) gst_caps_unref(caps);
      if (video) {
        GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
        gst_structure_set(gst_event_writable_structure(event), kGatedField, G_TYPE_BOOLEAN, TRUE, nullptr);
        gst_pad_send_event(pad, event);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  });
  return true;
}

}  // namespace zelk::rtc
