// Building the stack's pipeline for a peer and tearing it down.
#include <bitset>

#include "peer_impl.hpp"

namespace zelk::rtc {

std::uint32_t random_u32() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return gen();
}

PeerState state_of(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::closed;
  }
  return PeerState::new_;
}

Result<BindAddress> parse_bind(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return Error(cat("bind address without port: ", text));
  BindAddress b;
  b.address = text.substr(0, colon);
  if (b.address.size() >= 2 && b.address.front() == '[' && b.address.back() == ']')
    b.address = b.address.substr(1, b.address.size() - 2);
  std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return Error(cat("bad port in bind address: ", text));
  b.port = static_cast<unsigned>(std::stoul(port));
  if (b.port > 65535) return Error(cat("bad port in bind address: ", text));
  unsigned char buf[16];
  if (inet_pton(AF_INET, b.address.c_str(), buf) != 1 && inet_pton(AF_INET6, b.address.c_str(), buf) != 1)
    return Error(cat("bad address in bind address: ", text));
  return b;
}

Status check_udp_port_free(const BindAddress& b) {
  bool v6 = b.address.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno(errno, "UDP socket");
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(b.port));
    inet_pton(AF_INET6, b.address.c_str(), &a.sin6_addr);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(b.port));
    inet_pton(AF_INET, b.address.c_str(), &a.sin_addr);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int err = errno;
  close(fd);
  if (rc != 0) return Error::from_errno(err, cat("UDP port ", b.port, " is not free"));
  return ok();
}

bool is_any_address(const std::string& a) { return a == "0.0.0.0" || a == "::"; }

std::optional<std::string> stack_uri(const std::string& url, const IceServer& server, bool& turn) {
  auto scheme_end = url.find(':');
  if (scheme_end == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, scheme_end);
  std::string rest = url.substr(scheme_end + 1);
  if (rest.starts_with("//")) rest = rest.substr(2);
  if (rest.empty()) return std::nullopt;
  if (scheme == "stun" || scheme == "stuns") {
    turn = false;
    return cat(scheme, "://", rest);
  }
  if (scheme == "turn" || scheme == "turns") {
    turn = true;
    gchar* u = g_uri_escape_string(server.username.c_str(), nullptr, FALSE);
    gchar* p = g_uri_escape_string(server.credential.c_str(), nullptr, FALSE);
    std::string out = cat(scheme, "://", u, ":", p, "@", rest);
    g_free(u);
    g_free(p);
    return out;
  }
  return std::nullopt;
}

Status Peer::Impl::build() {
  pipe = gst_pipeline_new(nullptr);
  webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipe || !webrtc) return Error("webrtcbin could not be made");
  gst_object_ref_sink(pipe);
  g_signal_connect(pipe, "deep-element-added", G_CALLBACK(on_element_added), this);
  gst_bin_add(GST_BIN(pipe), webrtc);
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
               static_cast<guint>(config.jitter_buffer.count()), nullptr);

  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return Error("webrtcbin has no ICE agent");
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    // UPnP would send multicast discovery onto the network; a keep-alive connectivity check makes a
    // vanished peer end in "failed" instead of hanging in "connected".
    g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
  }
  Status status = ok();
  if (config.udp_bind) {
    auto bind = parse_bind(*config.udp_bind);
    if (!bind) {
      status = bind.error();
    } else {
      if (bind->port != 0) {
        status = check_udp_port_free(*bind);
        g_object_set(ice, "min-rtp-port", bind->port, "max-rtp-port", bind->port, nullptr);
      }
      if (status && agent && !is_any_address(bind->address)) {
        NiceAddress address;
        nice_address_init(&address);
        if (!nice_address_set_from_string(&address, bind->address.c_str()) ||
            !nice_agent_add_local_address(agent, &address))
          status = Error(cat("local address not usable: ", bind->address));
      }
    }
  }
  if (agent) g_object_unref(agent);
  gst_object_unref(ice);
  if (!status) return status;

  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      bool turn = false;
      auto uri = stack_uri(url, server, turn);
      if (!uri) return Error(cat("ICE server address not understood: ", url));
      if (turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", uri->c_str(), &added);
        if (!added) return Error(cat("TURN server refused: ", url));
      } else {
        g_object_set(webrtc, "stun-server", uri->c_str(), nullptr);
      }
    }
  }

  // Connected after the stack's own handler, so what this one sets stands.
  each_element(gst_bin_iterate_elements(GST_BIN(webrtc)), [this](GstElement* child) {
    if (made_by(child, "rtpbin")) g_signal_connect(child, "new-jitterbuffer", G_CALLBACK(on_new_jitter_buffer), this);
  });
  g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), this);
  g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(on_data_channel), this);
  g_signal_connect(webrtc, "pad-added", G_CALLBACK(on_pad_added), this);
  g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), this);
  g_signal_connect(webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_state), this);
  g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), this);

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipe));
  gst_bus_set_sync_handler(bus, on_bus_message, this, nullptr);
  gst_object_unref(bus);

  if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Error("the WebRTC pipeline did not start");
  return ok();
}

GstClockTime Peer::Impl::running_time() {
  GstClock* clock = gst_element_get_clock(pipe);
  if (!clock) return 0;
  GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  GstClockTime base = gst_element_get_base_time(pipe);
  return now > base ? now - base : 0;
}

bool Peer::Impl::made_by(GstElement* element, const char* factory) {
  GstElementFactory* f = gst_element_get_factory(element);
  return f && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), factory) == 0;
}

void Peer::Impl::quiet_funnels_of(GstElement* encoder) {
  each_element(gst_bin_iterate_elements(GST_BIN(encoder)), [](GstElement* child) {
    if (made_by(child, "funnel")) g_object_set(child, "forward-sticky-events", FALSE, nullptr);
  });
}

namespace {

// The SCTP elements find their association in one table for the whole process, by an id below 65536,
// and webrtcbin draws it at random: two live peers of a process drawing the same one share an
// association, which the second cannot configure, so it connects and never opens a channel. Every
// webrtcbin of the process is a peer's, so handing each peer an id no live peer holds rules that out.
struct AssociationIds {
  std::mutex mu;
  std::bitset<65536> held;
  std::size_t next = 0;
};

AssociationIds& association_ids() {
  static AssociationIds* ids = new AssociationIds;  // peers may outlive static destruction
  return *ids;
}

}  // namespace

std::optional<std::uint16_t> Peer::Impl::sctp_association_id_locked() {
  if (!sctp_association_id) {
    auto& ids = association_ids();
    std::lock_guard lock(ids.mu);
    for (std::size_t i = 0; i < ids.held.size(); ++i) {
      std::size_t id = (ids.next + i) % ids.held.size();
      if (ids.held[id]) continue;
      ids.held[id] = true;
      ids.next = id + 1;
      sctp_association_id = static_cast<std::uint16_t>(id);
      break;
    }
  }
  return sctp_association_id;  // none when 65536 peers are live: webrtcbin's draw stands
}

void Peer::Impl::release_sctp_association_id() {
  std::optional<std::uint16_t> id;
  {
    std::lock_guard lock(mu);
    id.swap(sctp_association_id);
  }
  if (!id) return;
  auto& ids = association_ids();
  std::lock_guard lock(ids.mu);
  ids.held[*id] = false;
}

bool Peer::Impl::RepairBudget::take(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu);
  const double earned = std::chrono::duration<double>(now - last).count() * kRepairRequestsPerSecond;
  last = now;
  tokens = std::min<double>(kRepairRequestsPerSecond, tokens + earned);
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

GstPadProbeReturn Peer::Impl::on_repair_request_out(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
      !gst_event_has_name(event, "GstRTPRetransmissionRequest"))
    return GST_PAD_PROBE_OK;
  auto* self = static_cast<Impl*>(data);
  if (!self->repair_budget.take(std::chrono::steady_clock::now())) return GST_PAD_PROBE_DROP;
  self->rx_video.nacks++;
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Peer::Impl::on_srtp_in(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // A packet passes only when its stream is one this side takes (`StreamChoice`): an RTP packet's own,
  // which its first packet may take, or that of the sender of an RTCP packet (its first report names it;
  // the RTP session starts a stream, jitter buffer and all, for the sender of a report as for a media
  // packet). A side that sends no media reports under a stream of its own that no description names (the
  // viewer's requests for key frames and lost packets come so; a browser may use one for each received
  // stream): a sending side takes the first kMaxReporters such senders too, and no other. A receiving
  // side needs no report but those of the streams it receives. Neither header is encrypted, and what
  // passes is still authenticated by the decoder.
  const auto passes = [self](GstBuffer* buffer) {
    std::uint8_t head[12];
    if (gst_buffer_extract(buffer, 0, head, sizeof head) < sizeof head) return false;
    const bool rtcp = head[1] >= 192 && head[1] <= 223;
    const std::uint8_t* at = rtcp ? head + 4 : head + 8;
    const std::uint32_t ssrc = (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) |
                               (std::uint32_t(at[2]) << 8) | std::uint32_t(at[3]);
    if (!rtcp) {
      auto verdict = self->streams.judge(ssrc, head[1] & 0x7f);
      if (verdict.unnamed) self->report_error(Error(std::move(*verdict.unnamed)));
      return verdict.pass;
    }
    if (self->streams.takes(ssrc)) return true;
    if (!self->takes_reporters) return false;
    for (auto& slot : self->reporters) {
      std::uint64_t none = kNoReporter;
      if (slot.compare_exchange_strong(none, ssrc) || none == ssrc) return true;
    }
    return false;
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) return passes(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    bool all = true;
    for (guint i = 0; i < gst_buffer_list_length(list) && all; ++i) all = passes(gst_buffer_list_get(list, i));
    if (all) return GST_PAD_PROBE_OK;
    list = gst_buffer_list_make_writable(list);
    GST_PAD_PROBE_INFO_DATA(info) = list;
    for (guint i = gst_buffer_list_length(list); i-- > 0;)
      if (!passes(gst_buffer_list_get(list, i))) gst_buffer_list_remove(list, i, 1);
    return gst_buffer_list_length(list) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

void Peer::Impl::filter_streams_of(GstElement* decoder, Impl* self) {
  GstPad* in = gst_element_get_static_pad(decoder, "rtp_sink");
  if (!in) return;
  // The element may be seen twice (added to its bin, then the bin to the pipeline): one probe.
  if (!g_object_get_data(G_OBJECT(in), "zelk-streams")) {
    g_object_set_data(G_OBJECT(in), "zelk-streams", self);
    gst_pad_add_probe(in, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_srtp_in, self, nullptr);
  }
  gst_object_unref(in);
}

void Peer::Impl::on_new_jitter_buffer(GstElement* rtpbin, GstElement* jb, guint session_id, guint ssrc,
                                      gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // The stack has just set retransmission from every transceiver of the bundle in turn, so the audio's
  // "off" won over the video's "on". Only the video is asked for again: only it has a repair stream.
  const bool video = self->streams.media_of(ssrc) == "video";
  g_object_set(jb, "do-retransmission", video, nullptr);
  if (!video) return;
  // A packet is held back only while one before it is missing, so the wait for a repair costs nothing on
  // a clean link; kRetransmissionWait bounds it (and what the buffer holds meanwhile). Each lost packet
  // is asked for at most three times, again after a round trip but not sooner than 10 ms: by default
  // not sooner than a frame interval, which leaves no second try within the wait, so a lost request or
  // repair cost a key frame. Only a gap is asked for: the next packet is not guessed at, since a still
  // screen sends nothing for seconds and a guess would declare its next packet lost. A jump of more than
  // a second's packets is no loss to repair but a new stream (the buffer starts again), so a peer's jump
  // in numbers cannot make it keep a timer, and a request, for each number skipped.
  g_object_set(jb, "latency", guint(kRetransmissionWait.count()), "rtx-max-retries", 3, "rtx-next-seqnum", FALSE,
               "rtx-min-retry-timeout", 10, "max-dropout-time", 1000u, nullptr);
  // The buffer asks for every number missing, however many the sender skips; the requests it makes
  // past the peer's bound are dropped before the session turns them into NACKs.
  if (GstPad* in = gst_element_get_static_pad(jb, "sink")) {
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_repair_request_out, self, nullptr);
    gst_object_unref(in);
  }
  // The session sends feedback early only once per regular report; with the default spacing of
  // reports (seconds) most requests would wait for the next one and come too late.
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", session_id, &session);
  if (session) {
    g_object_set(session, "rtcp-min-interval", guint64(kFeedbackInterval.count()) * GST_MSECOND,
                 "rtcp-rr-bandwidth", kFeedbackBitsPerSecond, "rtcp-rs-bandwidth", kFeedbackBitsPerSecond, nullptr);
    g_object_unref(session);
  }
}

void Peer::Impl::on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  if (made_by(element, "dtlssrtpenc")) return quiet_funnels_of(element);
  if (made_by(element, "srtpdec")) return filter_streams_of(element, static_cast<Impl*>(data));
  if (made_by(element, "rtprtxsend")) {
    // A 1080p key frame leaves in one burst of up to a thousand packets or more; with webrtcbin's history
    // of 500 the first of them are gone before the viewer's request for them arrives. 2048 packets is
    // about 2.5 MB a stream.
    g_object_set(element, "max-size-packets", kRepairHistoryPackets, nullptr);
    if (GstPad* src = gst_element_get_static_pad(element, "src")) {
      gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_repair_request, data, nullptr);
      gst_object_unref(src);
    }
    return;
  }
  if (made_by(element, "rtprtxreceive")) {
    GstElement* none = nullptr;
    if (static_cast<Impl*>(data)->rtx_receive.compare_exchange_strong(none, element)) gst_object_ref(element);
    return;
  }
  // webrtcbin adds the decoder and the encoder of its one SCTP transport together, before any pad of
  // theirs is requested, which is when the id must be in place.
  if (made_by(element, "sctpenc")) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mu);
    if (auto id = self->sctp_association_id_locked()) g_object_set(element, "sctp-association-id", guint(*id), nullptr);
    self->sctpenc = element;
    return;
  }
  if (made_by(element, "sctpdec")) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mu);
    if (auto id = self->sctp_association_id_locked()) g_object_set(element, "sctp-association-id", guint(*id), nullptr);
    self->sctpdec = element;
    g_signal_connect(element, "pad-added", G_CALLBACK(on_sctp_stream), self);
    if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
      gst_pad_add_probe(sink, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        on_sctp_packet, self, nullptr);
      gst_object_unref(sink);
    }
    return;
  }
  if (!GST_IS_BIN(element)) return;
  each_element(gst_bin_iterate_recurse(GST_BIN(element)), [data](GstElement* child) {
    if (made_by(child, "dtlssrtpenc")) quiet_funnels_of(child);
    if (made_by(child, "srtpdec")) filter_streams_of(child, static_cast<Impl*>(data));
  });
}

void Peer::Impl::quiesce_sctp() {
  sctp_blocked = true;
  GstElement* dec = nullptr;
  {
    std::lock_guard lock(mu);
    if (sctpdec) dec = GST_ELEMENT(gst_object_ref(sctpdec));
  }
  if (!dec) return;
  // The decoder's input thread holds its sink pad's stream lock for the whole of a packet, the probe that
  // drops packets once blocked included: having held it once, no thread is inside one, and none enters.
  if (GstPad* sink = gst_element_get_static_pad(dec, "sink")) {
    GST_PAD_STREAM_LOCK(sink);
    GST_PAD_STREAM_UNLOCK(sink);
    gst_object_unref(sink);
  }
  gst_object_unref(dec);
}

void Peer::Impl::release_sctp_senders() {
  GstElement* enc = nullptr;
  {
    std::lock_guard lock(mu);
    if (sctpenc) enc = GST_ELEMENT(gst_object_ref(sctpenc));
  }
  if (!enc) return;
  // A channel's sending thread waits in the encoder, holding its pad's stream lock, until the association
  // takes its message: never, once the remote side has reset that stream or stopped reading. Stopping the
  // pipeline waits for that lock, and the worker with it, for every peer of the process. A flush wakes
  // the waiting threads and turns every later message away.
  if (GstPad* src = gst_element_get_static_pad(enc, "src")) {
    gst_pad_send_event(src, gst_event_new_flush_start());
    gst_object_unref(src);
  }
  gst_object_unref(enc);
}

void Peer::Impl::teardown() {
  std::vector<std::shared_ptr<DataChannel::Impl>> chans;
  {
    std::lock_guard lock(mu);
    chans = channels;
  }
  {
    std::unique_lock lock(life);
    if (torn_down) return;
    torn_down = true;
  }
  // The SCTP decoder makes the pads, threads and channels of new streams on its input thread, inside a
  // packet (a refused peer is failed from there, in the middle of one); stopping the pipeline while it
  // does frees them under its feet.
  quiesce_sctp();
  for (auto& c : chans) c->detach();
  if (!pipe) {
    gate->shut_after_passes();
    return;
  }
  if (webrtc) {
    g_signal_handlers_disconnect_by_data(webrtc, this);
    each_element(gst_bin_iterate_elements(GST_BIN(webrtc)), [this](GstElement* child) {
      if (made_by(child, "rtpbin")) g_signal_handlers_disconnect_by_data(child, this);
    });
  }
  g_signal_handlers_disconnect_by_data(pipe, this);
  {
    std::lock_guard lock(mu);
    if (sctpdec) g_signal_handlers_disconnect_by_data(sctpdec, this);
    sctpdec = nullptr;
  }
  // A callback already running on a stack thread is not stopped by disconnecting it: wait for it to have
  // handed its event over, and let none follow.
  gate->shut_after_passes();
  release_sctp_senders();
  gst_element_set_state(pipe, GST_STATE_NULL);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipe));
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  // Freeing the pipeline here, not when the last handle goes, stops the stack's own threads now.
  gst_object_unref(pipe);
  pipe = nullptr;
  webrtc = nullptr;
  // The elements dropped the association with the pipeline, and it left the table: its id is free.
  release_sctp_association_id();
  {
    std::lock_guard lock(mu);
    sctpenc = nullptr;
    channels.clear();
    state = PeerState::closed;
  }
  // Handlers may hold the peer itself; release them on the caller's thread, where they run.
  auto self = shared_from_this();
  try {
    executor([self] { self->handlers = {}; });
  } catch (...) {
  }
}

}  // namespace zelk::rtc
