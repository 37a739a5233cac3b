#include "zelk/rtc/peer.hpp"

#define GST_USE_UNSTABLE_API 1
#include <arpa/inet.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <tuple>

#include "av1_rtp.hpp"
#include "playout_delay.hpp"
#include "sdp.hpp"
#include "worker.hpp"
#include "zelk/cat.hpp"
#include "zelk/rtc/runtime.hpp"

namespace zelk::rtc {

std::string_view to_string(PeerState state) {
  switch (state) {
    case PeerState::new_: return "new";
    case PeerState::connecting: return "connecting";
    case PeerState::connected: return "connected";
    case PeerState::disconnected: return "disconnected";
    case PeerState::failed: return "failed";
    case PeerState::closed: return "closed";
  }
  return "new";
}

OfferedCodecs offered_codecs(const std::string& offer_sdp) {
  OfferedCodecs offered;
  // The caps the choice builds need GStreamer's types.
  if (!initialize()) return offered;
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp) != GST_SDP_OK || !sdp) {
    if (sdp) gst_sdp_message_free(sdp);
    return offered;
  }
  for (auto [kind, encoding, found] : {std::tuple{"video", "AV1", &offered.av1}, std::tuple{"audio", "OPUS", &offered.opus}}) {
    CodecChoice choice = choose_codec(sdp, kind, encoding);
    *found = choice.caps != nullptr;
    if (choice.caps) gst_caps_unref(choice.caps);
  }
  gst_sdp_message_free(sdp);
  return offered;
}

namespace {

std::string gerror_text(GError* e) { return e && e->message ? e->message : "unknown error"; }

std::uint32_t random_u32() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return gen();
}

template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) gst_object_unref(p);
  }
};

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

struct BindAddress {
  std::string address;
  unsigned port = 0;
};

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

// The ICE agent hangs in gathering, without an error, when its one port is taken: look first.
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

// webrtcbin wants "stun://host:port" and "turn://user:pass@host:port"; the WebRTC API's form is
// "stun:host:port" with the credentials beside it.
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

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Data channels

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
  struct Event {
    enum Kind { kOpen, kClose, kText, kBinary, kError } kind = kOpen;
    std::string text;
    std::vector<std::uint8_t> bytes;
  };

  Impl(GstWebRTCDataChannel* ch, std::string label, Executor executor,
       std::shared_ptr<std::atomic<std::uint64_t>> remote_max)
      : channel(ch), label(std::move(label)), executor(std::move(executor)), remote_max(std::move(remote_max)) {}

  ~Impl() {
    if (channel) g_object_unref(channel);
  }

  static void on_open_signal(GObject*, gpointer self) { static_cast<Impl*>(self)->opened(); }
  static void on_close_signal(GObject*, gpointer self) {
    auto* me = static_cast<Impl*>(self);
    if (!me->closed_reported.exchange(true)) me->deliver({Event::kClose, {}, {}});
  }
  static void on_string_signal(GObject*, gchar* str, gpointer self) {
    static_cast<Impl*>(self)->deliver({Event::kText, str ? str : "", {}});
  }
  static void on_data_signal(GObject*, GBytes* data, gpointer self) {
    Event e{Event::kBinary, {}, {}};
    if (data) {
      gsize n = 0;
      auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &n));
      if (p) e.bytes.assign(p, p + n);
    }
    static_cast<Impl*>(self)->deliver(std::move(e));
  }
  static void on_error_signal(GObject*, GError* e, gpointer self) {
    static_cast<Impl*>(self)->deliver({Event::kError, gerror_text(e), {}});
  }

  void attach() {
    g_signal_connect(channel, "on-open", G_CALLBACK(on_open_signal), this);
    g_signal_connect(channel, "on-close", G_CALLBACK(on_close_signal), this);
    g_signal_connect(channel, "on-message-string", G_CALLBACK(on_string_signal), this);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(on_data_signal), this);
    g_signal_connect(channel, "on-error", G_CALLBACK(on_error_signal), this);
    // A channel can arrive already open and still fire "on-open" afterwards: report it once.
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel, "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) opened();
  }

  void detach() {
    detached = true;
    g_signal_handlers_disconnect_by_data(channel, this);
    // Handlers often hold the channel; dropping them on the caller's thread breaks that cycle.
    auto self = shared_from_this();
    try {
      executor([self] {
        std::lock_guard lock(self->mu);
        self->handlers = {};
        self->pending.clear();
      });
    } catch (...) {
    }
  }

  void opened() {
    if (!open_reported.exchange(true)) deliver({Event::kOpen, {}, {}});
  }

  // From a stack thread: hop to the caller's executor, where the event is either handled or kept.
  void deliver(Event e) {
    if (detached) return;
    auto self = shared_from_this();
    try {
      executor([self, e = std::move(e)]() mutable {
        {
          std::lock_guard lock(self->mu);
          self->pending.push_back(std::move(e));
          if (!self->handlers_set) return;
        }
        self->drain();
      });
    } catch (...) {
    }
  }

  void drain() {
    for (;;) {
      Event e;
      ChannelHandlers h;
      {
        std::lock_guard lock(mu);
        if (pending.empty() || draining) return;
        e = std::move(pending.front());
        pending.pop_front();
        h = handlers;
        draining = true;
      }
      switch (e.kind) {
        case Event::kOpen: if (h.on_open) h.on_open(); break;
        case Event::kClose: if (h.on_close) h.on_close(); break;
        case Event::kText: if (h.on_text) h.on_text(std::move(e.text)); break;
        case Event::kBinary: if (h.on_binary) h.on_binary(std::move(e.bytes)); break;
        case Event::kError: if (h.on_error) h.on_error(Error(e.text)); break;
      }
      std::lock_guard lock(mu);
      draining = false;
    }
  }

  std::uint64_t remote_max_message_size() const { return remote_max->load(); }

  Status check_send(std::size_t size) const {
    if (detached) return Error(cat("data channel \"", label, "\" is gone"));
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &st, nullptr);
    if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return Error(cat("data channel \"", label, "\" is not open"));
    std::uint64_t limit = remote_max_message_size();
    if (size > limit)
      return Error(cat("message of ", size, " bytes is larger than the peer accepts (", limit, ")"));
    return ok();
  }

  GstWebRTCDataChannel* channel;
  const std::string label;
  Executor executor;
  // The remote description's a=max-message-size, shared by all channels of the peer.
  std::shared_ptr<std::atomic<std::uint64_t>> remote_max;
  std::atomic<bool> detached{false};
  std::atomic<bool> open_reported{false};
  std::atomic<bool> closed_reported{false};
  std::mutex mu;
  ChannelHandlers handlers;
  bool handlers_set = false;
  bool draining = false;
  std::deque<Event> pending;
};

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;
const std::string& DataChannel::label() const { return impl_->label; }

void DataChannel::set_handlers(ChannelHandlers handlers) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->handlers = std::move(handlers);
    impl_->handlers_set = true;
  }
  auto impl = impl_;
  try {
    impl->executor([impl] { impl->drain(); });
  } catch (...) {
  }
}

ChannelState DataChannel::state() const {
  if (impl_->detached) return ChannelState::closed;
  GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(impl_->channel, "ready-state", &st, nullptr);
  switch (st) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return ChannelState::connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return ChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return ChannelState::closing;
    default: return ChannelState::closed;
  }
}

Status DataChannel::send_text(std::string_view text) {
  if (auto st = impl_->check_send(text.size()); !st) return st;
  std::string copy(text);  // the stack wants a terminated string
  if (copy.find('\0') != std::string::npos) return Error("text message contains a NUL character");
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel, copy.c_str(), &error)) {
    Error e(cat("send on \"", impl_->label, "\" failed: ", gerror_text(error)));
    g_clear_error(&error);
    return e;
  }
  return ok();
}

Status DataChannel::send_binary(std::span<const std::uint8_t> data) {
  if (auto st = impl_->check_send(data.size()); !st) return st;
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* error = nullptr;
  gboolean sent = gst_webrtc_data_channel_send_data_full(impl_->channel, bytes, &error);
  g_bytes_unref(bytes);
  if (!sent) {
    Error e(cat("send on \"", impl_->label, "\" failed: ", gerror_text(error)));
    g_clear_error(&error);
    return e;
  }
  return ok();
}

std::uint64_t DataChannel::buffered_amount() const {
  if (impl_->detached) return 0;
  guint64 amount = 0;
  g_object_get(impl_->channel, "buffered-amount", &amount, nullptr);
  return amount;
}

std::uint64_t DataChannel::max_message_size() const {
  if (impl_->detached) return 0;
  return impl_->remote_max_message_size();
}

void DataChannel::close() {
  if (impl_->detached) return;
  auto impl = impl_;
  detail::post([impl] {
    if (!impl->detached) gst_webrtc_data_channel_close(impl->channel);
  });
}

// ---------------------------------------------------------------------------------------------------
// The peer

struct Peer::Impl : std::enable_shared_from_this<Peer::Impl> {
  struct SendTrack {
    bool declared = false;
    VideoCodec codec = VideoCodec::h264;
    GstElement* src = nullptr;
    GstElement* pay = nullptr;  // none for AV1: we payload ourselves
    GstElement* filter = nullptr;
    // H.264 only: the payloader names the profile of the encoder's own parameter sets, which need not be
    // the offer's text; the stack refuses caps that differ, so the offer's value is written over it.
    GstElement* profile = nullptr;
    std::uint32_t ssrc = 0;
    std::optional<std::uint8_t> pt;
    std::atomic<bool> linked{false};
    std::unique_ptr<av1::Payloader> av1;
    std::uint32_t rtp_offset = 0;
    GstClockTime next_audio_pts = GST_CLOCK_TIME_NONE;
  };

  struct Counters {
    std::atomic<std::uint64_t> packets{0}, bytes{0}, frames{0}, key_frames{0};
    std::atomic<std::uint32_t> ssrc{0};
    std::atomic<int> codec{-1};
  };

  PeerConfig config;
  PeerHandlers handlers;
  Executor executor;

  GstElement* pipe = nullptr;
  GstElement* webrtc = nullptr;
  bool offerer = false;

  mutable std::mutex mu;  // descriptions, state, channel list, track set-up
  std::optional<std::string> local_sdp, remote_sdp;
  unsigned remote_sections = 0;
  std::vector<std::pair<unsigned, std::string>> early_candidates;  // before the remote description
  bool remote_set = false;
  PeerState state = PeerState::new_;
  bool failed_reported = false;
  std::vector<std::shared_ptr<DataChannel::Impl>> channels;
  std::atomic<bool> closing{false};
  // Methods on the caller's threads hold `life` shared while they touch stack objects; the teardown
  // takes it once, exclusively, before it stops and frees them.
  std::shared_mutex life;
  bool torn_down = false;
  // Without an a=max-message-size the remote side accepts 64 KiB.
  std::shared_ptr<std::atomic<std::uint64_t>> remote_max_message =
      std::make_shared<std::atomic<std::uint64_t>>(65536);
  std::atomic<bool> ever_connected{false};
  std::atomic<bool> bus_drain_pending{false};
  std::atomic<bool> gathered{false};

  std::mutex send_mu;  // the appsrcs and payloader state while media is written
  SendTrack video, audio;

  Counters rx_video, rx_audio;
  std::mutex rx_mu;
  av1::Depayloader av1_depay;

  ~Impl() {
    if (pipe) gst_object_unref(pipe);
  }

  // ---- delivery to the caller ----
  template <class F>
  void emit(F&& f) {
    if (closing) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    try {
      executor([weak, f = std::forward<F>(f)]() mutable {
        auto self = weak.lock();
        if (!self || self->closing) return;
        f(*self);
      });
    } catch (...) {
    }
  }

  void report_error(Error e) {
    emit([e = std::move(e)](Impl& self) {
      if (self.handlers.on_error) self.handlers.on_error(e);
    });
  }

  void report_state(PeerState s) {
    {
      std::lock_guard lock(mu);
      if (state == s) return;
      if (state == PeerState::failed && s != PeerState::closed) return;  // failure is final
      state = s;
      if (s == PeerState::failed) failed_reported = true;
    }
    if (s == PeerState::connected) ever_connected = true;
    emit([s](Impl& self) {
      if (self.handlers.on_state) self.handlers.on_state(s);
    });
  }

  template <class F>
  void complete(std::function<void(F)> done, F value) {
    if (!done) return;
    try {
      executor([done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); });
    } catch (...) {
    }
  }

  // ---- building the pipeline ----
  Status build() {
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

  Status declare_send_track(SendTrack& t, MediaKind kind, VideoCodec codec) {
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

  // Answerer: webrtcbin makes no transceiver of its own for a remote offer before create-answer, so
  // ours must exist first, with the codec the offer proposes.
  void bind_send_track(SendTrack& t, const GstSDPMessage* sdp, MediaKind kind) {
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

  GstClockTime running_time() {
    GstClock* clock = gst_element_get_clock(pipe);
    if (!clock) return 0;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(pipe);
    return now > base ? now - base : 0;
  }

  // ---- stack callbacks (stack threads: only record and post) ----
  static bool made_by(GstElement* element, const char* factory) {
    GstElementFactory* f = gst_element_get_factory(element);
    return f && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), factory) == 0;
  }

  // Calls `f` for each element; after a change of the bin during the walk it starts over, so `f` must
  // not mind seeing an element twice.
  template <class F>
  static void each_element(GstIterator* it, F f) {
    GValue item = G_VALUE_INIT;
    for (;;) {
      GstIteratorResult r = gst_iterator_next(it, &item);
      if (r == GST_ITERATOR_RESYNC) {
        gst_iterator_resync(it);
        continue;
      }
      if (r != GST_ITERATOR_OK) break;
      f(GST_ELEMENT(g_value_get_object(&item)));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  // The DTLS-SRTP encoder merges SRTP, SRTCP and DTLS (the data channels) in a funnel. By default a
  // funnel sends the sticky events of an input again whenever it switches to it, so each RTCP report or
  // data-channel message between media packets pushed a new stream-start (one without a group id, so
  // the network sink warned about each) down to the sink. The sink needs them once.
  static void quiet_funnels_of(GstElement* encoder) {
    each_element(gst_bin_iterate_elements(GST_BIN(encoder)), [](GstElement* child) {
      if (made_by(child, "funnel")) g_object_set(child, "forward-sticky-events", FALSE, nullptr);
    });
  }

  // webrtcbin adds each transport as a bin that holds its encoder already.
  static void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
    if (made_by(element, "dtlssrtpenc")) return quiet_funnels_of(element);
    if (!GST_IS_BIN(element)) return;
    each_element(gst_bin_iterate_recurse(GST_BIN(element)), [](GstElement* child) {
      if (made_by(child, "dtlssrtpenc")) quiet_funnels_of(child);
    });
  }

  static void on_ice_candidate(GstElement*, guint mline, gchar* text, gpointer data) {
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

  static void on_data_channel(GstElement*, GObject* object, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto channel = self->adopt_channel(GST_WEBRTC_DATA_CHANNEL(object));
    if (!channel) return;
    self->emit([channel](Impl& s) {
      if (s.handlers.on_data_channel) s.handlers.on_data_channel(std::make_shared<DataChannel>(channel));
    });
  }

  std::shared_ptr<DataChannel::Impl> adopt_channel(GstWebRTCDataChannel* ch) {
    if (!ch) return nullptr;
    gchar* label = nullptr;
    g_object_get(ch, "label", &label, nullptr);
    auto impl = std::make_shared<DataChannel::Impl>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)),
                                                    label ? label : "", executor, remote_max_message);
    g_free(label);
    {
      std::lock_guard lock(mu);
      if (closing) return nullptr;
      channels.push_back(impl);
    }
    impl->attach();
    return impl;
  }

  static void on_connection_state(GObject* object, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(object, "connection-state", &s, nullptr);
    static_cast<Impl*>(data)->report_state(state_of(s));
  }

  static void on_ice_state(GObject* object, GParamSpec*, gpointer data) {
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

  static void on_gathering_state(GObject* object, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(object, "ice-gathering-state", &s, nullptr);
    if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) static_cast<Impl*>(data)->gathered = true;
  }

  // A key frame in one burst overflows the default socket buffer of the selected pair.
  void enlarge_socket_buffers() {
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

  static GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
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
        self->report_error(Error(cat("WebRTC stack error in ", source, ": ", gerror_text(error)),
                                 {debug ? debug : ""}));
        g_clear_error(&error);
        g_free(debug);
        // A browser's close() reaches us only as an error of the transport elements, with neither a
        // channel close nor a state change: the connection is over.
        self->report_state(PeerState::failed);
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

  static GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && gst_video_event_is_force_key_unit(event)) {
      static_cast<Impl*>(data)->emit([](Impl& s) {
        if (s.handlers.on_keyframe_request) s.handlers.on_keyframe_request();
      });
    }
    return GST_PAD_PROBE_OK;
  }

  // ---- receiving (offerer) ----
  static void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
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
    if (kind == MediaKind::audio && g_ascii_strcasecmp(encoding.c_str(), "OPUS") == 0)
      chain = "rtpopusdepay ! appsink name=sink sync=false";
    else if (kind == MediaKind::video && codec == VideoCodec::h264 && g_ascii_strcasecmp(encoding.c_str(), "H264") == 0)
      chain = "rtph264depay request-keyframe=true wait-for-keyframe=true ! "
              "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false";
    else if (kind == MediaKind::video && codec == VideoCodec::av1)
      chain = "appsink name=sink sync=false";
    if (!chain) {
      // Nothing we can receive: let the stream run into a sink that drops it.
      chain = "fakesink sync=false";
    }
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(chain, TRUE, &error);
    if (!bin) {
      self->report_error(Error(cat("receive chain could not be made: ", gerror_text(error))));
      g_clear_error(&error);
      return;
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
    gst_bin_add(GST_BIN(self->pipe), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad* sinkpad = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
    if (std::strcmp(chain, "fakesink sync=false") == 0) return;
    self->emit([kind, codec](Impl& s) {
      if (s.handlers.on_track) s.handlers.on_track(kind, codec);
    });
  }

  static GstPadProbeReturn on_rtp_in(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* counters = static_cast<Counters*>(data);
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
      counters->packets++;
      counters->bytes += gst_buffer_get_size(buffer);
    }
    return GST_PAD_PROBE_OK;
  }

  void deliver_unit(EncodedUnit unit) {
    Counters& c = unit.kind == MediaKind::audio ? rx_audio : rx_video;
    c.frames++;
    if (unit.keyframe) c.key_frames++;
    emit([unit = std::move(unit)](Impl& s) mutable {
      if (s.handlers.on_media) s.handlers.on_media(std::move(unit));
    });
  }

  static EncodedUnit unit_from(GstSample* sample, MediaKind kind, VideoCodec codec) {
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
    if (buffer) unit.keyframe = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    return unit;
  }

  static GstFlowReturn on_h264_sample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    EncodedUnit unit = unit_from(sample, MediaKind::video, VideoCodec::h264);
    gst_sample_unref(sample);
    if (!unit.data.empty()) self->deliver_unit(std::move(unit));
    return GST_FLOW_OK;
  }

  static GstFlowReturn on_audio_sample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    EncodedUnit unit = unit_from(sample, MediaKind::audio, VideoCodec::h264);
    unit.keyframe = false;
    gst_sample_unref(sample);
    if (!unit.data.empty()) self->deliver_unit(std::move(unit));
    return GST_FLOW_OK;
  }

  static GstFlowReturn on_av1_sample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    std::optional<av1::TemporalUnit> tu;
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      std::lock_guard lock(self->rx_mu);
      tu = self->av1_depay.push(std::span<const std::uint8_t>(map.data, map.size));
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    if (tu) {
      EncodedUnit unit;
      unit.kind = MediaKind::video;
      unit.codec = VideoCodec::av1;
      unit.data = std::move(tu->data);
      unit.keyframe = tu->keyframe;
      unit.rtp_timestamp = tu->rtp_timestamp;
      unit.received = std::chrono::steady_clock::now();
      self->deliver_unit(std::move(unit));
    }
    return GST_FLOW_OK;
  }

  // ---- negotiation ----
  void apply_remote(SdpType type, std::string sdp_text, std::function<void(Status)> done) {
    if (closing) return complete<Status>(std::move(done), Error("peer is closed"));
    GstSDPMessage* sdp = nullptr;
    if (sdp_text.empty() || gst_sdp_message_new_from_text(sdp_text.c_str(), &sdp) != GST_SDP_OK || !sdp ||
        gst_sdp_message_medias_len(sdp) == 0) {
      if (sdp) gst_sdp_message_free(sdp);
      return complete<Status>(std::move(done), Error("session description not readable"));
    }
    {
      std::lock_guard lock(mu);
      if (remote_set && type == SdpType::offer) {
        gst_sdp_message_free(sdp);
        return complete<Status>(std::move(done), Error("renegotiation is not supported"));
      }
      remote_set = true;
    }
    if (type == SdpType::offer) {
      bind_send_track(video, sdp, MediaKind::video);
      bind_send_track(audio, sdp, MediaKind::audio);
    }
    auto* desc = gst_webrtc_session_description_new(
        type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    struct Ctx {
      std::weak_ptr<Impl> self;
      std::function<void(Status)> done;
      std::string text;
      unsigned sections;
    };
    auto* ctx = new Ctx{weak_from_this(), std::move(done), std::move(sdp_text), gst_sdp_message_medias_len(sdp)};
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
          Status status = ok();
          const GstStructure* reply = gst_promise_get_reply(p);
          if (reply && gst_structure_has_field(reply, "error")) {
            GError* e = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
            status = Error(cat("remote description refused: ", gerror_text(e)));
            g_clear_error(&e);
          }
          gst_promise_unref(p);
          auto self = ctx->self.lock();
          if (!self) return;
          if (status) {
            if (auto limit = max_message_size(ctx->text)) self->remote_max_message->store(*limit);
            std::vector<std::pair<unsigned, std::string>> early;
            {
              std::lock_guard lock(self->mu);
              self->remote_sdp = std::move(ctx->text);
              self->remote_sections = ctx->sections;
              early.swap(self->early_candidates);
            }
            for (auto& [mline, text] : early) {
              std::weak_ptr<Impl> weak = self;
              detail::post([weak, mline = mline, text = std::move(text)] {
                if (auto s = weak.lock()) s->add_candidate_now(mline, text);
              });
            }
          }
          self->complete<Status>(std::move(ctx->done), std::move(status));
        },
        ctx, nullptr);
    g_signal_emit_by_name(webrtc, "set-remote-description", desc, promise);
    gst_webrtc_session_description_free(desc);
  }

  void create_description(SdpType type, std::function<void(Result<std::string>)> done) {
    if (closing) return complete<Result<std::string>>(std::move(done), Error("peer is closed"));
    struct Ctx {
      std::weak_ptr<Impl> self;
      SdpType type;
      std::function<void(Result<std::string>)> done;
    };
    auto* ctx = new Ctx{weak_from_this(), type, std::move(done)};
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
          auto self = ctx->self.lock();
          const char* field = ctx->type == SdpType::offer ? "offer" : "answer";
          GstWebRTCSessionDescription* desc = nullptr;
          const GstStructure* reply = gst_promise_get_reply(p);
          GError* e = nullptr;
          if (reply) {
            gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
            if (!desc) gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
          }
          gst_promise_unref(p);
          if (!self) {
            if (desc) gst_webrtc_session_description_free(desc);
            g_clear_error(&e);
            return;
          }
          if (!desc) {
            Error error(cat(field, " could not be created: ", gerror_text(e)));
            g_clear_error(&e);
            return self->complete<Result<std::string>>(std::move(ctx->done), std::move(error));
          }
          gchar* text = gst_sdp_message_as_text(desc->sdp);
          std::string sdp = text ? text : "";
          g_free(text);
          {
            std::lock_guard lock(self->mu);
            self->local_sdp = sdp;
          }
          // Setting it starts gathering; the caller gets the text right away (candidates trickle).
          g_signal_emit_by_name(self->webrtc, "set-local-description", desc, nullptr);
          gst_webrtc_session_description_free(desc);
          self->start_gathering_limit();
          self->complete<Result<std::string>>(std::move(ctx->done), std::move(sdp));
        },
        ctx, nullptr);
    g_signal_emit_by_name(webrtc, type == SdpType::offer ? "create-offer" : "create-answer", nullptr, promise);
  }

  void start_gathering_limit() {
    std::weak_ptr<Impl> weak = weak_from_this();
    detail::post_after(config.gathering_limit, [weak] {
      auto self = weak.lock();
      if (!self || self->closing || self->gathered || self->ever_connected) return;
      self->report_error(Error("ICE candidate gathering did not finish in time"));
      self->report_state(PeerState::failed);
    });
  }

  // Worker thread only (serialised with the teardown).
  void add_candidate_now(unsigned mline, const std::string& text) {
    if (closing || !webrtc) return;
    {
      std::lock_guard lock(mu);
      // With one bundle every section shares the transport; an index past the sections is refused.
      if (mline >= remote_sections) return;
    }
    g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, text.c_str());
  }

  // ---- statistics ----
  static Json value_to_json(const GValue* v) {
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

  static std::string camel(std::string_view name) {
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

  Json stats_to_json(const GstStructure* reply) {
    Json reports = Json::array();
    gint n = gst_structure_n_fields(reply);
    std::uint32_t video_ssrc = rx_video.ssrc;
    bool have_video_inbound = false;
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
          if (have_video_inbound) continue;  // one report per received stream
          have_video_inbound = true;
        }
      }
      if (type == "codec") continue;  // replaced below by what was really negotiated
      reports.push_back(std::move(report));
    }
    if (offerer && rx_video.codec >= 0) {
      if (!have_video_inbound) {
        reports.push_back({{"type", "inbound-rtp"}, {"id", "inbound-video"}, {"kind", "video"},
                           {"ssrc", rx_video.ssrc.load()}, {"codecId", "codec-video"},
                           {"packetsReceived", rx_video.packets.load()}, {"bytesReceived", rx_video.bytes.load()},
                           {"framesReceived", rx_video.frames.load()},
                           {"keyFramesReceived", rx_video.key_frames.load()}});
      }
      bool av1 = rx_video.codec == static_cast<int>(VideoCodec::av1);
      reports.push_back({{"type", "codec"}, {"id", "codec-video"}, {"mimeType", av1 ? "video/AV1" : "video/H264"},
                         {"clockRate", 90000}});
    }
    if (offerer && rx_audio.ssrc) {
      reports.push_back({{"type", "codec"}, {"id", "codec-audio"}, {"mimeType", "audio/opus"},
                         {"clockRate", 48000}, {"channels", 2}});
    }
    return reports;
  }

  // ---- teardown (worker thread) ----
  void teardown() {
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
    for (auto& c : chans) c->detach();
    if (!pipe) return;
    if (webrtc) g_signal_handlers_disconnect_by_data(webrtc, this);
    g_signal_handlers_disconnect_by_data(pipe, this);
    gst_element_set_state(pipe, GST_STATE_NULL);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipe));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    // Freeing the pipeline here, not when the last handle goes, stops the stack's own threads now.
    gst_object_unref(pipe);
    pipe = nullptr;
    webrtc = nullptr;
    {
      std::lock_guard lock(mu);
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
};

Peer::Peer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Peer::~Peer() { close(); }

Result<std::shared_ptr<Peer>> Peer::create(PeerConfig config, PeerHandlers handlers, Executor executor) {
  if (!executor) return Error("a peer needs an executor");
  if (auto st = initialize(); !st) return st.error();
  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  impl->handlers = std::move(handlers);
  impl->executor = std::move(executor);
  if (auto st = impl->build(); !st) {
    impl->closing = true;
    if (impl->pipe) {
      // Even a half-built pipeline may have started threads: stop them off the caller's thread.
      detail::post([impl] { impl->teardown(); });
    }
    return st.error().context("WebRTC peer could not be created");
  }
  return std::shared_ptr<Peer>(new Peer(std::move(impl)));
}

Status Peer::add_video_track(VideoCodec codec) { return impl_->declare_send_track(impl_->video, MediaKind::video, codec); }
Status Peer::add_audio_track() { return impl_->declare_send_track(impl_->audio, MediaKind::audio, VideoCodec::h264); }

Status Peer::add_receive_transceivers() {
  std::shared_lock life_lock(impl_->life);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing || impl_->torn_down) return Error("peer is closed");
    if (impl_->video.declared || impl_->audio.declared) return Error("this peer sends media");
    if (impl_->offerer) return Error("receive transceivers exist already");
    impl_->offerer = true;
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
  if (t) gst_object_unref(t);
  t = nullptr;
  g_signal_emit_by_name(impl_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, audio, &t);
  bool ok_audio = t != nullptr;
  if (t) gst_object_unref(t);
  gst_caps_unref(video);
  gst_caps_unref(audio);
  if (!ok_video || !ok_audio) return Error("receive transceivers could not be added");
  return ok();
}

Result<std::shared_ptr<DataChannel>> Peer::create_data_channel(const std::string& label) {
  std::shared_lock life_lock(impl_->life);
  if (impl_->closing || impl_->torn_down) return Error("peer is closed");
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.c_str(), nullptr, &ch);
  if (!ch) return Error(cat("data channel \"", label, "\" could not be created"));
  auto impl = impl_->adopt_channel(ch);
  g_object_unref(ch);
  if (!impl) return Error("peer is closed");
  return std::make_shared<DataChannel>(std::move(impl));
}

void Peer::create_offer(std::function<void(Result<std::string>)> done) {
  auto impl = impl_;
  detail::post([impl, done = std::move(done)]() mutable { impl->create_description(SdpType::offer, std::move(done)); });
}

void Peer::create_answer(std::function<void(Result<std::string>)> done) {
  auto impl = impl_;
  detail::post([impl, done = std::move(done)]() mutable { impl->create_description(SdpType::answer, std::move(done)); });
}

void Peer::set_remote_description(SdpType type, std::string sdp, std::function<void(Status)> done) {
  auto impl = impl_;
  detail::post([impl, type, sdp = std::move(sdp), done = std::move(done)]() mutable {
    impl->apply_remote(type, std::move(sdp), std::move(done));
  });
}

std::optional<std::string> Peer::local_description() const {
  std::lock_guard lock(impl_->mu);
  return impl_->local_sdp;
}

std::optional<std::string> Peer::remote_description() const {
  std::lock_guard lock(impl_->mu);
  return impl_->remote_sdp;
}

Status Peer::add_remote_candidate(const Candidate& candidate) {
  if (impl_->closing) return Error("peer connection closed");
  if (candidate.candidate.empty()) return {};  // empty: end of candidates
  std::string text = candidate.candidate;
  // The stack parses the text itself; refuse what is plainly not a candidate line.
  if (!text.starts_with("candidate:") || text.size() > 1024 || text.find_first_of("\r\n") != std::string::npos)
    return Error("not a candidate line");
  // Browsers hide their addresses behind mDNS names ("<uuid>.local"). The ICE agent would look such a name
  // up through ordinary DNS, and a lookup that never ends keeps the agent, and its fixed UDP port, alive
  // after the peer is gone. Connectivity does not need them: the browser's checks reach this side anyway.
  if (is_mdns_candidate(text)) return Error("mDNS name not looked up");
  auto impl = impl_;
  unsigned mline = candidate.sdp_mline_index;
  {
    std::lock_guard lock(impl->mu);
    if (impl->remote_sdp && mline >= impl->remote_sections)
      return Error(cat("no media section ", mline, " in the remote description"));
  }
  detail::post([impl, mline, text = std::move(text)]() mutable {
    {
      std::lock_guard lock(impl->mu);
      if (!impl->remote_sdp) {
        // Trickled candidates may overtake the description they belong to: keep them for it.
        if (impl->early_candidates.size() < 256) impl->early_candidates.emplace_back(mline, std::move(text));
        return;
      }
    }
    impl->add_candidate_now(mline, text);
  });
  return {};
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

PeerState Peer::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

void Peer::request_keyframe() {
  if (impl_->closing) return;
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
      if (video)
        gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  });
}

void Peer::get_stats(std::function<void(Result<Json>)> done) {
  std::shared_lock life_lock(impl_->life);
  if (impl_->closing || impl_->torn_down) return impl_->complete<Result<Json>>(std::move(done), Error("peer is closed"));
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

void Peer::close(std::function<void()> done) {
  if (impl_->closing.exchange(true)) {
    // The teardown was queued on the same serial worker before this, so this runs after it.
    if (done) {
      auto impl = impl_;
      detail::post([impl, done = std::move(done)]() mutable {
        impl->complete<int>([done = std::move(done)](int) { done(); }, 0);
      });
    }
    return;
  }
  auto impl = impl_;
  detail::post([impl, done = std::move(done)]() mutable {
    impl->teardown();
    if (done) impl->complete<int>([done = std::move(done)](int) { done(); }, 0);
  });
}

}  // namespace zelk::rtc
