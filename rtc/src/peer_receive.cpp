// Receiving (offerer): the receive transceivers, depayloading and the units handed to the caller.
#include "h264_receive.hpp"
#include "peer_impl.hpp"

namespace zelk::rtc {

void Peer::Impl::on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || self->closing) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  if (!caps || gst_caps_get_size(caps) == 0) {
    if (caps) gst_caps_unref(caps);
    return;
  }
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  std::string media = gst_structure_get_string(s, "media") ? gst_structure_get_string(s, "media") : "";
  std::string encoding =
      gst_structure_get_string(s, "encoding-name") ? gst_structure_get_string(s, "encoding-name") : "";
  guint ssrc = 0;
  gst_structure_get_uint(s, "ssrc", &ssrc);
  gst_caps_unref(caps);

  MediaKind kind = media == "audio" ? MediaKind::audio : MediaKind::video;
  VideoCodec codec = g_ascii_strcasecmp(encoding.c_str(), "AV1") == 0 ? VideoCodec::av1 : VideoCodec::h264;
  const char* chain = nullptr;
  const bool h264 =
      kind == MediaKind::video && codec == VideoCodec::h264 && g_ascii_strcasecmp(encoding.c_str(), "H264") == 0;
  if (kind == MediaKind::audio && g_ascii_strcasecmp(encoding.c_str(), "OPUS") == 0)
    chain = "rtpopusdepay ! appsink name=sink sync=false";
  else if (kind == MediaKind::video && codec == VideoCodec::av1)
    chain = "appsink name=sink sync=false";
  if (!chain && !h264) {
    // Nothing we can receive: let the stream run into a sink that drops it.
    chain = "fakesink sync=false";
  }
  GstElement* bin = nullptr;
  if (h264) {
    auto made = h264::make_receive_bin([self](bool whole, bool key) { self->lose_video_unit(whole, key); });
    if (!made) {
      self->report_error(made.error());
      return;
    }
    bin = *made;
  } else {
    GError* error = nullptr;
    bin = gst_parse_bin_from_description(chain, TRUE, &error);
    if (!bin) {
      self->report_error(Error(cat("receive chain could not be made: ", gerror_text(error))));
      g_clear_error(&error);
      return;
    }
  }
  Counters& counters = kind == MediaKind::audio ? self->rx_audio : self->rx_video;
  counters.ssrc = ssrc;
  counters.codec = static_cast<int>(codec);
  if (GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink")) {
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = kind == MediaKind::audio ? on_audio_sample
                           : codec == VideoCodec::av1 ? on_av1_sample
                                                      : on_h264_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, self, nullptr);
    gst_object_unref(sink);
  }
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_rtp_in, &counters, nullptr);
  if (kind == MediaKind::video)
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_keyframe_request_out, self, nullptr);
  gst_bin_add(GST_BIN(self->pipe), bin);
  gst_element_sync_state_with_parent(bin);
  GstPad* sinkpad = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
  if (chain && std::strcmp(chain, "fakesink sync=false") == 0) return;
  self->emit_trusted([kind, codec](Impl& s) {
    if (s.handlers.on_track) s.handlers.on_track(kind, codec);
  });
}

GstPadProbeReturn Peer::Impl::on_rtp_in(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* counters = static_cast<Counters*>(data);
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    counters->packets++;
    counters->bytes += gst_buffer_get_size(buffer);
  }
  return GST_PAD_PROBE_OK;
}

bool Peer::Impl::pass_keyframe_request() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(keyframe_mu);
    if (last_keyframe_request && now - *last_keyframe_request < kKeyframeRequestGap) return false;
    last_keyframe_request = now;
  }
  rx_video.plis++;
  return true;
}

GstPadProbeReturn Peer::Impl::on_keyframe_request_out(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || !gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
  // The caller's own requests passed the gate when they were made.
  const GstStructure* s = gst_event_get_structure(event);
  if (s && gst_structure_has_field(s, kGatedField)) return GST_PAD_PROBE_OK;
  return static_cast<Impl*>(data)->pass_keyframe_request() ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

void Peer::Impl::deliver_unit(EncodedUnit unit) {
  if (!trust->trusted()) return;  // media of a remote side not (yet) verified is not believed
  Counters& c = unit.kind == MediaKind::audio ? rx_audio : rx_video;
  c.frames++;
  if (unit.keyframe) c.key_frames++;
  emit([unit = std::move(unit)](Impl& s) mutable {
    if (s.handlers.on_media) s.handlers.on_media(std::move(unit));
  });
}

void Peer::Impl::lose_video_unit(bool whole, bool keyframe) {
  if (!trust->trusted()) return;
  emit([whole, keyframe](Impl& s) {
    if (s.handlers.on_video_lost) s.handlers.on_video_lost(whole, keyframe);
  });
}

EncodedUnit Peer::Impl::unit_from(GstSample* sample, MediaKind kind, VideoCodec codec) {
  EncodedUnit unit;
  unit.kind = kind;
  unit.codec = codec;
  unit.received = std::chrono::steady_clock::now();
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    unit.data.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
  }
  if (buffer) {
    unit.keyframe = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    unit.whole = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_CORRUPTED);
  }
  return unit;
}

GstFlowReturn Peer::Impl::on_h264_sample(GstAppSink* sink, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  EncodedUnit unit = unit_from(sample, MediaKind::video, VideoCodec::h264);
  gst_sample_unref(sample);
  // The depayloader marks a unit with a parameter set as a key frame whether or not its IDR slices
  // came; of one with packets lost, the parameter set is all that tells a key frame.
  if (unit.keyframe && unit.whole) unit.keyframe = h264::has_idr_slice(unit.data);
  if (!unit.data.empty()) self->deliver_unit(std::move(unit));
  return GST_FLOW_OK;
}

GstFlowReturn Peer::Impl::on_audio_sample(GstAppSink* sink, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  EncodedUnit unit = unit_from(sample, MediaKind::audio, VideoCodec::h264);
  unit.keyframe = false;
  gst_sample_unref(sample);
  if (!unit.data.empty()) self->deliver_unit(std::move(unit));
  return GST_FLOW_OK;
}

GstFlowReturn Peer::Impl::on_av1_sample(GstAppSink* sink, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  std::optional<av1::TemporalUnit> tu;
  av1::Depayloader::Lost lost;
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    std::lock_guard lock(self->rx_mu);
    tu = self->av1_depay.push(std::span<const std::uint8_t>(map.data, map.size));
    lost = self->av1_depay.take_lost();
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  for (unsigned i = 0; i < lost.whole; ++i) self->lose_video_unit(true, false);
  for (unsigned i = 0; i < lost.broken; ++i) self->lose_video_unit(false, i < lost.broken_keys);
  if (tu) {
    EncodedUnit unit;
    unit.kind = MediaKind::video;
    unit.codec = VideoCodec::av1;
    unit.data = std::move(tu->data);
    unit.keyframe = tu->keyframe;
    unit.whole = tu->whole;
    unit.rtp_timestamp = tu->rtp_timestamp;
    unit.received = std::chrono::steady_clock::now();
    self->deliver_unit(std::move(unit));
  }
  return GST_FLOW_OK;
}

Status Peer::add_receive_transceivers() {
  std::shared_lock life_lock(impl_->life);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing || impl_->torn_down) return Error("peer is closed");
    if (impl_->video.declared || impl_->audio.declared) return Error("this peer sends media");
    if (impl_->offerer) return Error("receive transceivers exist already");
    impl_->offerer = true;
    impl_->takes_reporters = false;
  }
  // Both video codecs, H.264 first; rtcp-fb entries so key-frame requests and retransmission work.
  GstCaps* video = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
      "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-nack=(boolean)true,rtcp-fb-ccm-fir=(boolean)true;"
      "application/x-rtp,media=video,encoding-name=AV1,clock-rate=90000,payload=45,"
      "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-nack=(boolean)true,rtcp-fb-ccm-fir=(boolean)true");
  GstCaps* audio = gst_caps_from_string(
      "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,encoding-params=(string)2,"
      "minptime=(string)10,useinbandfec=(string)1,stereo=(string)1,sprop-stereo=(string)1");
  GstWebRTCRTPTransceiver* t = nullptr;
  g_signal_emit_by_name(impl_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, video, &t);
  bool ok_video = t != nullptr;
  if (t) {
    // A lost packet is asked for again (NACK) instead of costing a whole key frame; the offer names a
    // repair stream (RTX) for each codec, which the host and browsers answer with.
    g_object_set(t, "do-nack", TRUE, nullptr);
    gst_object_unref(t);
  }
  t = nullptr;
  g_signal_emit_by_name(impl_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, audio, &t);
  bool ok_audio = t != nullptr;
  if (t) gst_object_unref(t);
  gst_caps_unref(video);
  gst_caps_unref(audio);
  if (!ok_video || !ok_audio) return Error("receive transceivers could not be added");
  return ok();
}

}  // namespace zelk::rtc
