// The stack's callbacks: candidates, connection and gathering states, bus messages (channels are in
// peer_channels.cpp).
#include "peer_impl.hpp"

namespace zelk::rtc {

void Peer::Impl::on_ice_candidate(GstElement*, guint mline, gchar* text, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!text) return;
  Candidate c;
  c.candidate = text;
  c.sdp_mline_index = mline;
  {
    std::lock_guard lock(self->mu);
    if (self->local_sdp) {
      std::string ufrag = sdp_attribute_value(*self->local_sdp, "ice-ufrag");
      if (!ufrag.empty()) c.username_fragment = ufrag;
      // The media id of section `mline`: with one bundle all sections share the transport.
      std::size_t pos = 0;
      for (guint i = 0; i <= mline; ++i) {
        pos = self->local_sdp->find("\nm=", pos);
        if (pos == std::string::npos) break;
        ++pos;
      }
      if (pos != std::string::npos) {
        auto mid = self->local_sdp->find("a=mid:", pos);
        auto next = self->local_sdp->find("\nm=", pos);
        if (mid != std::string::npos && (next == std::string::npos || mid < next)) {
          auto end = self->local_sdp->find_first_of("\r\n", mid);
          c.sdp_mid = self->local_sdp->substr(mid + 6, end == std::string::npos ? std::string::npos : end - mid - 6);
        }
      }
    }
  }
  self->emit([c = std::move(c)](Impl& s) {
    if (s.handlers.on_local_candidate) s.handlers.on_local_candidate(c);
  });
}

void Peer::Impl::on_connection_state(GObject* object, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(object, "connection-state", &s, nullptr);
  auto* self = static_cast<Impl*>(data);
  if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !self->trust->trusted()) {
    // Reported once the remote certificate has been found to be the described one.
    self->request_verification();
    return;
  }
  self->report_state(state_of(s));
}

void Peer::Impl::on_ice_state(GObject* object, GParamSpec*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(object, "ice-connection-state", &s, nullptr);
  if (s == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || s == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
    std::weak_ptr<Impl> weak = self->weak_from_this();
    detail::post([weak] {
      if (auto self = weak.lock()) self->enlarge_socket_buffers();
    });
  }
}

void Peer::Impl::on_gathering_state(GObject* object, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(object, "ice-gathering-state", &s, nullptr);
  if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) static_cast<Impl*>(data)->gathered = true;
}

void Peer::Impl::enlarge_socket_buffers() {
  if (closing || config.socket_buffer_bytes <= 0) return;
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    for (guint stream = 1; stream <= 4; ++stream) {
      GSocket* socket = nice_agent_get_selected_socket(agent, stream, 1);
      if (!socket) continue;
      int fd = g_socket_get_fd(socket);
      int size = config.socket_buffer_bytes;
      // The forced variants pass the system's cap when we may; the plain ones are the fallback.
      if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      g_object_unref(socket);
    }
    g_object_unref(agent);
  }
  gst_object_unref(ice);
}

void Peer::Impl::depayloader_error(GstElement* depayloader, Error e) {
  // What follows the packet may refer to what it held.
  if (GstPad* in = gst_element_get_static_pad(depayloader, "sink")) {
    gst_pad_push_event(in, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(in);
  }
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t held = 0;
  {
    std::lock_guard lock(depayloader_errors_mu);
    if (last_depayloader_error && now - *last_depayloader_error < kDepayloaderErrorGap) {
      ++depayloader_errors_held;
      return;
    }
    last_depayloader_error = now;
    held = std::exchange(depayloader_errors_held, 0);
  }
  if (held) e = Error(cat(e.message(), " (", held, " more since the last report)"), e.causes());
  report_error(std::move(e));
}

GstBusSyncReply Peer::Impl::on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_LATENCY: {
      std::weak_ptr<Impl> weak = self->weak_from_this();
      detail::post([weak] {
        if (auto s = weak.lock(); s && !s->closing) gst_bin_recalculate_latency(GST_BIN(s->pipe));
      });
      break;
    }
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      std::string source = GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?";
      if (GST_IS_RTP_BASE_DEPAYLOAD(GST_MESSAGE_SRC(message))) {
        // A depayloader fails on a packet it cannot read, which it then drops, and goes on with the
        // next: a bad packet from the peer, not the end of the connection.
        self->depayloader_error(GST_ELEMENT(GST_MESSAGE_SRC(message)),
                                Error(cat("depayloader ", source, " dropped a packet: ", gerror_text(error)),
                                      {debug ? debug : ""}));
        g_clear_error(&error);
        g_free(debug);
        break;
      }
      // A browser's close() reaches us only as an error of the transport elements, with neither a
      // channel close nor a state change: the connection is over.
      self->fail(Error(cat("WebRTC stack error in ", source, ": ", gerror_text(error)), {debug ? debug : ""}));
      g_clear_error(&error);
      g_free(debug);
      break;
    }
    default: break;
  }
  // Dropping here leaks the references the messages hold on the pipeline (and so keeps its sockets
  // and threads alive after the peer is closed); let them queue and empty the queue off this thread.
  if (!self->bus_drain_pending.exchange(true)) {
    std::weak_ptr<Impl> weak = self->weak_from_this();
    detail::post_after(std::chrono::milliseconds(200), [weak] {
      auto s = weak.lock();
      if (!s) return;
      s->bus_drain_pending = false;
      std::shared_lock lock(s->life);
      if (s->torn_down || !s->pipe) return;
      GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(s->pipe));
      while (GstMessage* m = gst_bus_pop(bus)) gst_message_unref(m);
      gst_object_unref(bus);
    });
  }
  return GST_BUS_PASS;
}

}  // namespace zelk::rtc
