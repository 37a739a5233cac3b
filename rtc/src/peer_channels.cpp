// Data channels the remote side opens: the peer takes the named ones, once each, and closes every other
// as it opens.
//
// webrtcbin builds a channel for every SCTP stream the remote side sends on, before any label is known:
// the SCTP decoder gives the stream a pad with a streaming thread, and the channel an appsrc with another.
// Neither goes away when the channel closes; a peer opening hundreds of channels cost hundreds of
// threads. The SCTP library is built into the plugin, so its stream counts cannot be lowered; instead each
// stream is looked at as its pad appears, and one the peer does not take is reset (which removes the
// decoder's pad and tells the remote side the channel is closed) with its appsrc stopped. A side that
// takes no channel at all (the viewer) fails the connection on the first one instead, and its decoder
// takes no further packet.
//
// The decoder's pads, and the appsrcs webrtcbin links for them, are made and fed by the decoder's input
// thread while it is inside the SCTP library's receive path; touching them from any other thread races
// with that (freed pads, corrupted queues). So the verdict is taken where the pad appears, on that
// thread, and the closing waits for the next packet: a probe on the decoder's input runs on the same
// thread before the packet is handed to the SCTP library, when nothing of the decoder is in use.
#include <algorithm>
#include <cstdio>

#include "peer_impl.hpp"

namespace zelk::rtc {
namespace {

// Streams closed over a peer's life. Each leaves webrtcbin's stopped channel behind (a few kilobytes)
// until the peer closes, so a remote side that keeps opening new ones fails the connection. A stream
// the decoder makes again after its closing (the remote side's reset in reply, or data sent on it
// anyway) counts again.
constexpr std::size_t kMaxRefusedStreams = 2048;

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

// The source bin webrtcbin added last on this thread for a channel (borrowed). webrtcbin makes a
// channel's elements in the decoder's pad-added handler, just before ours runs on the same thread; a
// channel made again for a stream whose old one is closing is not linked to the encoder, so this is the
// one way to find its source.
thread_local GstElement* channel_source_added = nullptr;

}  // namespace

void Peer::Impl::note_channel_source(GstBin* parent, GstElement* element) {
  if (GST_ELEMENT(parent) != webrtc || !GST_IS_BIN(element)) return;
  bool source = false;
  each_element(gst_bin_iterate_recurse(GST_BIN(element)), [&](GstElement* child) { source = source || made_by(child, "appsrc"); });
  if (source) channel_source_added = element;
}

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
  // Its stream's pad came first and failed the peer already.
  if (self->config.remote_channels.empty()) return;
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
    if (r.refused.contains(stream)) return;  // closed as its pad appeared
    if (std::find(named.begin(), named.end(), label) == named.end()) refused = cat("label \"", label, "\"");
    else if (!r.labels.insert(label).second) refused = cat("a second \"", label, "\"");
    else r.taken.insert(stream);
  }
  if (!refused.empty()) return self->refuse_stream(stream, refused, nullptr);
  auto channel = self->adopt_channel(GST_WEBRTC_DATA_CHANNEL(object), false);
  if (!channel) return;
  self->emit([channel](Impl& s) {
    if (s.handlers.on_data_channel) s.handlers.on_data_channel(std::make_shared<DataChannel>(channel));
  });
}

bool Peer::Impl::is_local_stream(unsigned id) {
  std::vector<GstWebRTCDataChannel*> own;
  {
    std::lock_guard lock(mu);
    for (const auto& c : channels)
      if (c->local) own.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(c->channel)));
  }
  bool found = false;
  for (auto* c : own) {
    gint n = -1;
    g_object_get(c, "id", &n, nullptr);
    found = found || (n >= 0 && static_cast<unsigned>(n) == id);
    g_object_unref(c);
  }
  return found;
}

void Peer::Impl::on_sctp_stream(GstElement*, GstPad* pad, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  GstElement* source = std::exchange(channel_source_added, nullptr);
  unsigned id = 0;
  // Our own channels' streams get pads too, once the remote side answers on them.
  if (std::sscanf(GST_PAD_NAME(pad), "src_%u", &id) != 1 || self->closing || self->is_local_stream(id)) return;
  if (self->config.remote_channels.empty()) return self->forbid_remote_channel();
  std::string refused;
  {
    std::lock_guard lock(self->mu);
    auto& r = self->remote;
    if (r.pending.contains(id) || r.taken.contains(id)) return;
    if (r.refused.contains(id)) refused = "a stream already closed";
    else if (r.pending.size() + r.taken.size() < self->config.remote_channels.size()) r.pending.insert(id);
    else refused = "more streams than the session's channels";
  }
  if (!refused.empty()) self->refuse_stream(id, refused, source ? GST_ELEMENT(gst_object_ref(source)) : nullptr);
}

void Peer::Impl::forbid_remote_channel() {
  // The rest of the packet at hand may still open streams; none after it reaches the decoder.
  if (sctp_blocked.exchange(true)) return;
  report_error(Error("the remote side opened a data channel, which it may not do"));
  report_state(PeerState::failed);
}

void Peer::Impl::refuse_stream(unsigned id, const std::string& why, GstElement* source) {
  bool first = false, exhausted = false;
  {
    std::lock_guard lock(mu);
    auto& r = remote;
    r.pending.erase(id);
    r.refused.insert(id);
    r.to_close.emplace_back(id, source);
    first = !std::exchange(r.reported, true);
    exhausted = ++r.refusals > kMaxRefusedStreams && !sctp_blocked;
  }
  to_close_queued = true;
  if (first)
    report_error(Error(cat("the remote side opened a data channel this side does not take (", why,
                           "); it and any further ones are closed")));
  if (exhausted && !sctp_blocked.exchange(true)) {
    report_error(Error(cat("the remote side opened more than ", kMaxRefusedStreams, " data channels")));
    report_state(PeerState::failed);
  }
}

GstPadProbeReturn Peer::Impl::on_sctp_packet(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (self->sctp_blocked) return GST_PAD_PROBE_DROP;
  if (self->to_close_queued.exchange(false)) self->close_refused_streams(GST_ELEMENT(GST_PAD_PARENT(pad)));
  return GST_PAD_PROBE_OK;
}

void Peer::Impl::close_refused_streams(GstElement* dec) {
  std::deque<std::pair<unsigned, GstElement*>> ids;
  GstElement* enc = nullptr;
  {
    std::lock_guard lock(mu);
    ids.swap(remote.to_close);
    if (sctpenc) enc = GST_ELEMENT(gst_object_ref(sctpenc));
  }
  for (auto [id, src] : ids) {
    // The channel's source (a bin around an appsrc): locked in NULL, so its thread ends and no state
    // change of the pipeline starts it again. Without one noted, the one linked to the encoder's pad
    // for the stream.
    if (!src && enc) src = element_linked_at(enc, cat("sink_", id));
    if (src) {
      gst_element_set_locked_state(src, TRUE);
      gst_element_set_state(src, GST_STATE_NULL);
      gst_object_unref(src);
    }
    // Only while the decoder still has the stream's pad: resetting a stream without one makes it add
    // the pad first. The remote side's own reset in reply removes a pad it made again that way.
    if (GstPad* pad = gst_element_get_static_pad(dec, cat("src_", id).c_str())) {
      gst_object_unref(pad);
      g_signal_emit_by_name(dec, "reset-stream", id);
    }
  }
  if (enc) gst_object_unref(enc);
}

}  // namespace zelk::rtc
