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
  report_error(e);
  report_state(PeerState::failed);
}

GstPadProbeReturn Peer::Impl::on_sctp_packet(GstPad*, GstPadProbeInfo*, gpointer data) {
  return static_cast<Impl*>(data)->sctp_blocked ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

}  // namespace zelk::rtc
