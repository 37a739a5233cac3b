// Data channels the remote side opens: the peer takes the named ones, once each, and closes every other
// as it opens.
//
// webrtcbin builds a channel for every SCTP stream the remote side sends on, before any label is known:
// the SCTP decoder gives the stream a pad with a streaming thread, and the channel an appsrc with another.
// Neither goes away when the channel closes; a peer opening hundreds of channels cost hundreds of
// threads. The SCTP library is built into the plugin, so its stream counts cannot be lowered; instead each
// stream is looked at as its pad appears, and one the peer does not take is reset (which removes the
// decoder's pad and tells the remote side the channel is closed) with its appsrc stopped. A side that
// takes no channel at all (the viewer) fails the connection on the first one instead.
#include <algorithm>
#include <cstdio>

#include "peer_impl.hpp"

namespace zelk::rtc {
namespace {

// Streams closed over a peer's life. Each leaves webrtcbin's stopped channel behind (a few kilobytes)
// until the peer closes, so a remote side that keeps opening new ones fails the connection.
constexpr std::size_t kMaxRefusedStreams = 1024;

// `element`'s pad `name`'s peer's element, with a reference, or none.
GstElement* element_linked_at(GstElement* element, const std::string& name) {
  GstPad* pad = gst_element_get_static_pad(element, name.c_str());
  if (!pad) return nullptr;
  GstPad* peer = gst_pad_get_peer(pad);
  gst_object_unref(pad);
  if (!peer) return nullptr;
  GstElement* linked = gst_pad_get_parent_element(peer);
  gst_object_unref(peer);
  return linked;
}

}  // namespace

std::shared_ptr<DataChannel::Impl> Peer::Impl::adopt_channel(GstWebRTCDataChannel* ch, bool local) {
  if (!ch) return nullptr;
  gchar* label = nullptr;
  g_object_get(ch, "label", &label, nullptr);
  auto impl = std::make_shared<DataChannel::Impl>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)),
                                                  label ? label : "", executor, remote_max_message, trust);
  g_free(label);
  impl->local = local;
  {
    std::lock_guard lock(mu);
    if (closing) return nullptr;
    channels.push_back(impl);
  }
  impl->attach();
  return impl;
}

void Peer::Impl::on_data_channel(GstElement*, GObject* object, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::weak_ptr<Impl> weak = self->weak_from_this();
  if (self->config.remote_channels.empty()) {
    detail::post([weak] {
      if (auto s = weak.lock()) s->forbid_remote_channel();
    });
    return;
  }
  gchar* text = nullptr;
  gint id = -1;
  g_object_get(object, "label", &text, "id", &id, nullptr);
  const std::string label = text ? text : "";
  g_free(text);
  const auto stream = static_cast<unsigned>(id);
  std::string refused;
  {
    std::lock_guard lock(self->mu);
    auto& r = self->remote;
    r.pending.erase(stream);
    const auto& named = self->config.remote_channels;
    if (r.refused.contains(stream)) refused = "a stream already closed";
    else if (std::find(named.begin(), named.end(), label) == named.end()) refused = cat("label \"", label, "\"");
    else if (!r.labels.insert(label).second) refused = cat("a second \"", label, "\"");
    else r.taken.insert(stream);
  }
  if (!refused.empty()) {
    detail::post([weak, stream, refused] {
      if (auto s = weak.lock()) s->refuse_stream(stream, refused);
    });
    return;
  }
  auto channel = self->adopt_channel(GST_WEBRTC_DATA_CHANNEL(object), false);
  if (!channel) return;
  self->emit([channel](Impl& s) {
    if (s.handlers.on_data_channel) s.handlers.on_data_channel(std::make_shared<DataChannel>(channel));
  });
}

void Peer::Impl::on_sctp_stream(GstElement*, GstPad* pad, gpointer data) {
  unsigned id = 0;
  if (std::sscanf(GST_PAD_NAME(pad), "src_%u", &id) != 1) return;
  // A stack thread in the middle of receiving: the verdict waits for the worker.
  std::weak_ptr<Impl> weak = static_cast<Impl*>(data)->weak_from_this();
  detail::post([weak, id] {
    if (auto s = weak.lock()) s->remote_stream_opened(id);
  });
}

void Peer::Impl::remote_stream_opened(unsigned id) {
  if (closing) return;
  std::string refused;
  {
    std::lock_guard lock(mu);
    // Our own channels' streams get pads too, once the remote side answers on them.
    for (const auto& c : channels) {
      if (!c->local) continue;
      gint own = -1;
      g_object_get(c->channel, "id", &own, nullptr);
      if (own >= 0 && static_cast<unsigned>(own) == id) return;
    }
    auto& r = remote;
    if (r.pending.contains(id) || r.taken.contains(id)) return;
    if (r.refused.contains(id)) {
      refused = "a stream already closed";
    } else if (r.pending.size() + r.taken.size() < config.remote_channels.size()) {
      r.pending.insert(id);
      return;
    } else if (!config.remote_channels.empty()) {
      refused = "more streams than the session's channels";
    }
  }
  if (refused.empty()) return forbid_remote_channel();
  refuse_stream(id, refused);
}

void Peer::Impl::forbid_remote_channel() {
  {
    std::lock_guard lock(mu);
    if (std::exchange(remote.exhausted, true)) return;
  }
  // Resetting would take a round trip per stream; failing ends the connection. The SCTP decoder stops
  // at once, with its streams' threads, rather than with the teardown that follows: the remote side can
  // open hundreds of streams in one burst.
  GstElement* dec = nullptr;
  {
    std::lock_guard lock(mu);
    if (sctpdec) dec = GST_ELEMENT(gst_object_ref(sctpdec));
  }
  if (dec) {
    std::shared_lock lock(life);
    if (!torn_down) {
      gst_element_set_locked_state(dec, TRUE);
      gst_element_set_state(dec, GST_STATE_NULL);
    }
  }
  if (dec) gst_object_unref(dec);
  report_error(Error("the remote side opened a data channel, which it may not do"));
  report_state(PeerState::failed);
}

void Peer::Impl::refuse_stream(unsigned id, const std::string& why) {
  bool first = false, exhausted = false;
  GstElement *enc = nullptr, *dec = nullptr;
  {
    std::lock_guard lock(mu);
    auto& r = remote;
    r.pending.erase(id);
    r.refused.insert(id);
    first = !std::exchange(r.reported, true);
    if (r.refused.size() > kMaxRefusedStreams && !r.exhausted) exhausted = r.exhausted = true;
    if (sctpenc) enc = GST_ELEMENT(gst_object_ref(sctpenc));
    if (sctpdec) dec = GST_ELEMENT(gst_object_ref(sctpdec));
  }
  {
    std::shared_lock lock(life);
    // The channel's appsrc, linked to the encoder's pad for the stream: locked in NULL, so its thread
    // ends and no state change of the bin starts it again.
    GstElement* src = !torn_down && enc ? element_linked_at(enc, cat("sink_", id)) : nullptr;
    if (src) {
      if (made_by(src, "appsrc")) {
        gst_element_set_locked_state(src, TRUE);
        gst_element_set_state(src, GST_STATE_NULL);
      }
      gst_object_unref(src);
    }
    // Only while the decoder still has the stream's pad: resetting a stream without one makes it add
    // the pad first (and so call us again), and the remote side's own reset in reply does the same.
    // SCTP has one reset request out at a time, so of a burst only the first may take effect.
    if (!torn_down && dec) {
      if (GstPad* pad = gst_element_get_static_pad(dec, cat("src_", id).c_str())) {
        gst_object_unref(pad);
        g_signal_emit_by_name(dec, "reset-stream", id);
      }
    }
  }
  if (enc) gst_object_unref(enc);
  if (dec) gst_object_unref(dec);
  if (first)
    report_error(Error(cat("the remote side opened a data channel this side does not take (", why,
                           "); it and any further ones are closed")));
  if (exhausted) {
    report_error(Error(cat("the remote side opened more than ", kMaxRefusedStreams, " data channels")));
    report_state(PeerState::failed);
  }
}

}  // namespace zelk::rtc
