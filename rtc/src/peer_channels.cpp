// Data channels the remote side opens: the peer takes the named ones, once each; any other fails the
// connection as it opens.
//
// webrtcbin builds a channel for every SCTP stream the remote side sends on, before any label is known:
// the SCTP decoder gives the stream a pad with a streaming thread, and the channel an appsrc with another.
// Neither goes away when the channel closes, and the SCTP library is built into the plugin, so its stream
// counts cannot be lowered; a peer opening hundreds of channels cost hundreds of threads. Nor can a single
// stream be closed safely: the decoder's pads, and the channel elements webrtcbin links to them, are made
// and fed by the decoder's input thread inside the SCTP library's receive path, and resetting a stream or
// stopping its appsrc from any other thread races with that (freed pads and channels, corrupted queues).
//
// So a channel this side does not take ends the connection instead. The verdict on a stream past the
// allowed count is taken where its pad appears, on the decoder's input thread; the verdict on a label when
// webrtcbin announces the channel. Either sets one flag that a probe on the decoder's input reads before
// each packet: from the next packet on, nothing reaches the SCTP library, so nothing more is built, and
// the caller's teardown of the failed peer frees what was.
#include <algorithm>
#include <cstdio>

#include "peer_impl.hpp"

namespace zelk::rtc {

std::shared_ptr<DataChannel::Impl> Peer::Impl::adopt_channel(GstWebRTCDataChannel* ch, bool local) {
  if (!ch) return nullptr;
  gchar* label = nullptr;
  g_object_get(ch, "label", &label, nullptr);
  auto impl = std::make_shared<DataChannel::Impl>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)),
                                                  label ? label : "", executor, remote_max_message, trust, gate);
  g_free(label);
  impl->local = local;
  impl->close_once_sent = [weak = weak_from_this()](std::shared_ptr<DataChannel::Impl> channel) {
    if (auto self = weak.lock())
      self->close_channel_once_sent(std::move(channel), {}, std::chrono::steady_clock::now() + kChannelDrainLimit);
  };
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
  if (self->sctp_blocked) return;
  gchar* text = nullptr;
  g_object_get(object, "label", &text, nullptr);
  const std::string label = text ? text : "";
  g_free(text);
  std::string refused;
  {
    std::lock_guard lock(self->mu);
    const auto& named = self->config.remote_channels;
    if (std::find(named.begin(), named.end(), label) == named.end()) refused = cat("data channel \"", label, "\"");
    else if (!self->remote_labels.insert(label).second) refused = cat("a second data channel \"", label, "\"");
  }
  if (!refused.empty()) return self->refuse_remote_channel(refused);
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
  unsigned id = 0;
  // Our own channels' streams get pads too, once the remote side answers on them.
  if (std::sscanf(GST_PAD_NAME(pad), "src_%u", &id) != 1 || self->closing || self->is_local_stream(id)) return;
  std::size_t allowed = 0;
  {
    std::lock_guard lock(self->mu);
    allowed = self->config.remote_channels.size();
    self->remote_streams.insert(id);
    if (self->remote_streams.size() <= allowed) return;
  }
  self->refuse_remote_channel(allowed == 0 ? std::string("a data channel") : cat("more than ", allowed, " data channels"));
}

void Peer::Impl::refuse_remote_channel(const std::string& what) {
  // The rest of the packet at hand may still open streams; none after it reaches the decoder.
  if (sctp_blocked.exchange(true)) return;
  Error e(cat("the remote side opened ", what, ", which this side does not take"));
  emit([e](Impl& self) {
    if (self.handlers.on_channel_refused) self.handlers.on_channel_refused(e);
  });
  fail(std::move(e));
}

GstPadProbeReturn Peer::Impl::on_sctp_packet(GstPad*, GstPadProbeInfo*, gpointer data) {
  return static_cast<Impl*>(data)->sctp_blocked ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

namespace {

// The pad a data channel's messages leave from: the stack's own source for that stream, upstream of the
// SCTP encoder's input and of any bin boundary between them.
GstPad* message_source_pad(GstElement* encoder, GstWebRTCDataChannel* channel) {
  gint id = -1;
  g_object_get(channel, "id", &id, nullptr);
  if (id < 0) return nullptr;
  const std::string name = cat("sink_", id);
  GstPad* pad = gst_element_get_static_pad(encoder, name.c_str());
  for (int hops = 0; pad && hops < 8; ++hops) {
    GstPad* peer = gst_pad_get_peer(pad);
    gst_object_unref(pad);
    if (!peer) return nullptr;
    if (!GST_IS_PROXY_PAD(peer) || GST_IS_GHOST_PAD(peer)) return peer;
    // The inside of a ghost pad: carry on from the ghost pad itself.
    GstPad* ghost = GST_PAD(gst_proxy_pad_get_internal(GST_PROXY_PAD(peer)));
    gst_object_unref(peer);
    pad = ghost;
  }
  if (pad) gst_object_unref(pad);
  return nullptr;
}

}  // namespace

void Peer::Impl::close_channel_once_sent(std::shared_ptr<DataChannel::Impl> channel, std::function<void()> closed,
                                         std::chrono::steady_clock::time_point deadline) {
  if (torn_down) return;
  const auto now = std::chrono::steady_clock::now();
  // The stack's close ends the stream at once and drops what its queue still holds for it: what was sent
  // before the close goes first, as a WebRTC channel's close promises. A remote side that stops reading
  // would hold the close back for as long as the peer lives: past the deadline the channel closes anyway.
  if (now < deadline && channel->buffered_amount() > 0) {
    detail::post_after(std::chrono::milliseconds(5), [self = shared_from_this(), channel = std::move(channel),
                                                      closed = std::move(closed), deadline]() mutable {
      if (channel->detached && !closed) return;  // the peer's own close took over
      self->close_channel_once_sent(std::move(channel), std::move(closed), deadline);
    });
    return;
  }
  // Whichever comes first, the idle source or the deadline, closes; the other finds it done.
  auto done = std::make_shared<bool>(false);  // worker thread only
  std::function<void()> close_now = [self = shared_from_this(), channel, done, closed = std::move(closed)] {
    if (*done || self->torn_down) return;
    *done = true;
    gst_webrtc_data_channel_close(channel->channel);
    if (closed) closed();
  };
  GstElement* encoder = nullptr;
  {
    std::lock_guard lock(mu);
    if (sctpenc) encoder = GST_ELEMENT(gst_object_ref(sctpenc));
  }
  GstPad* source = now < deadline && encoder ? message_source_pad(encoder, channel->channel) : nullptr;
  if (encoder) gst_object_unref(encoder);
  if (!source) return close_now();
  // The queue is empty, but its last message may still be on its way into the association, which the
  // close would cut short: the source pad is idle once it has been handed over. A message the association
  // has no room for keeps the pad busy; the deadline holds for that wait too.
  if (deadline != std::chrono::steady_clock::time_point::max())
    detail::post_after(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), close_now);
  gst_pad_add_probe(
      source, GST_PAD_PROBE_TYPE_IDLE,
      [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        detail::post(*static_cast<std::function<void()>*>(data));
        return GST_PAD_PROBE_REMOVE;
      },
      new std::function<void()>(std::move(close_now)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  gst_object_unref(source);
}

}  // namespace zelk::rtc
