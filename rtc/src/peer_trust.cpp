// The remote side's DTLS certificate against the fingerprint of its description. webrtcbin's DTLS
// elements accept whatever certificate the remote side presents and only report it; the verdict here is
// what lets the connection be reported and its channels deliver.
#include "dtls_verify.hpp"
#include "peer_impl.hpp"

namespace zelk::rtc {
namespace {

// How long a connection may stay without a remote certificate once something says DTLS is up.
constexpr int kVerificationTries = 200;
constexpr auto kVerificationRetry = std::chrono::milliseconds(50);

// The distinct DTLS transports of the connection (one when bundled), each with a reference.
std::vector<GstWebRTCDTLSTransport*> dtls_transports(GstElement* webrtc) {
  std::vector<GstWebRTCDTLSTransport*> out;
  auto add = [&](GstWebRTCDTLSTransport* t) {
    if (!t) return;
    for (auto* known : out) {
      if (known == t) {
        gst_object_unref(t);
        return;
      }
    }
    out.push_back(t);
  };
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  if (transceivers) {
    for (guint i = 0; i < transceivers->len; ++i) {
      auto* trans = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
      GstWebRTCRTPSender* sender = nullptr;
      GstWebRTCRTPReceiver* receiver = nullptr;
      g_object_get(trans, "sender", &sender, "receiver", &receiver, nullptr);
      for (gpointer end : {static_cast<gpointer>(sender), static_cast<gpointer>(receiver)}) {
        if (!end) continue;
        GstWebRTCDTLSTransport* t = nullptr;
        g_object_get(end, "transport", &t, nullptr);
        add(t);
        gst_object_unref(end);
      }
    }
    g_array_unref(transceivers);
  }
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    GstWebRTCDTLSTransport* t = nullptr;
    g_object_get(sctp, "transport", &t, nullptr);
    add(t);
    gst_object_unref(sctp);
  }
  return out;
}

}  // namespace

void Peer::Impl::request_verification(std::chrono::milliseconds delay) {
  if (trust->verdict.load() != PeerTrust::pending || closing) return;
  if (verification_queued.exchange(true)) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  auto job = [weak] {
    if (auto self = weak.lock()) {
      self->verification_queued = false;
      self->verify_remote_certificate();
    }
  };
  if (delay.count() > 0) detail::post_after(delay, std::move(job));
  else detail::post(std::move(job));
}

void Peer::Impl::verify_remote_certificate() {
  if (trust->verdict.load() != PeerTrust::pending || closing) return;
  std::optional<std::string> remote;
  {
    std::lock_guard lock(mu);
    remote = remote_sdp;
  }
  if (trust->held_events.load() > PeerTrust::kMaxHeldEvents || trust->held_bytes.load() > PeerTrust::kMaxHeldBytes)
    return refuse_remote(Error("the remote side sent too much before its certificate was checked"));

  std::vector<std::string> certificates;
  bool connected = false;
  GstWebRTCPeerConnectionState connection = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  {
    std::shared_lock lock(life);
    if (torn_down || !webrtc) return;
    g_object_get(webrtc, "connection-state", &connection, nullptr);
    for (auto* t : dtls_transports(webrtc)) {
      gchar* pem = nullptr;
      GstWebRTCDTLSTransportState st = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
      g_object_get(t, "remote-certificate", &pem, "state", &st, nullptr);
      if (pem && *pem) certificates.emplace_back(pem);
      else if (st == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) connected = true;  // and no certificate
      g_free(pem);
      gst_object_unref(t);
    }
  }
  if (connected) return refuse_remote(Error("the remote side presented no DTLS certificate"));
  if (certificates.empty() || !remote) {
    // The handshake (or the description's completion) has not got that far: look again shortly, but
    // not for ever.
    if (++verification_tries > kVerificationTries)
      return refuse_remote(Error("the remote side presented no DTLS certificate in time"));
    request_verification(kVerificationRetry);
    return;
  }
  for (const auto& certificate : certificates) {
    if (auto st = certificate_matches_description(certificate, *remote); !st)
      return refuse_remote(st.error().context("the remote side's DTLS certificate does not match its description"));
  }

  std::vector<std::shared_ptr<DataChannel::Impl>> chans;
  std::vector<std::function<void(Impl&)>> held;
  {
    std::lock_guard lock(mu);
    trust->verdict = PeerTrust::passed;
    chans = channels;
    held.swap(held_until_trusted);
  }
  for (auto& f : held) emit(std::move(f));
  for (auto& c : chans) gate->pass([&] { c->executor([c] { c->drain(); }); });
  if (connection == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) report_state(PeerState::connected);
}

void Peer::Impl::refuse_remote(Error e) {
  std::vector<std::shared_ptr<DataChannel::Impl>> chans;
  {
    std::lock_guard lock(mu);
    if (trust->verdict.load() != PeerTrust::pending) return;
    trust->verdict = PeerTrust::failed;
    chans = channels;
    held_until_trusted.clear();
  }
  // Nothing the channels hold or still receive reaches the caller.
  for (auto& c : chans) c->detach();
  emit([e](Impl& self) {
    if (self.handlers.on_certificate_refused) self.handlers.on_certificate_refused(e);
  });
  fail(std::move(e));
}

}  // namespace zelk::rtc
