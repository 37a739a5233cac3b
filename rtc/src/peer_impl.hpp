#pragma once
// The insides of a peer, shared by the files that implement it by role: peer.cpp (creation, state,
// close), peer_pipeline.cpp (building and tearing down the stack's pipeline), peer_events.cpp (the
// stack's callbacks), peer_send.cpp, peer_receive.cpp, peer_negotiation.cpp, peer_stats.cpp and
// data_channel.cpp. The session description helpers are in sdp.cpp.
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

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <tuple>

#include "av1_rtp.hpp"
#include "data_channel_impl.hpp"
#include "playout_delay.hpp"
#include "sdp.hpp"
#include "stream_choice.hpp"
#include "worker.hpp"
#include "zelk/cat.hpp"
#include "zelk/rtc/peer.hpp"
#include "zelk/rtc/runtime.hpp"

namespace zelk::rtc {

// Small pieces the role files share.
std::uint32_t random_u32();

// Marks a key-frame request of the caller's, which passed the gate before it was sent.
inline constexpr const char* kGatedField = "zelk-gated";

template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) gst_object_unref(p);
  }
};

PeerState state_of(GstWebRTCPeerConnectionState s);

struct BindAddress {
  std::string address;
  unsigned port = 0;
};

Result<BindAddress> parse_bind(const std::string& text);
// The ICE agent hangs in gathering, without an error, when its one port is taken: look first.
Status check_udp_port_free(const BindAddress& b);
bool is_any_address(const std::string& a);
// webrtcbin wants "stun://host:port" and "turn://user:pass@host:port"; the WebRTC API's form is
// "stun:host:port" with the credentials beside it.
std::optional<std::string> stack_uri(const std::string& url, const IceServer& server, bool& turn);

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
    TrackName name;
    std::optional<std::uint8_t> pt;
    std::atomic<bool> linked{false};
    std::unique_ptr<av1::Payloader> av1;
    std::uint32_t rtp_offset = 0;
    GstClockTime next_audio_pts = GST_CLOCK_TIME_NONE;
  };

  struct Counters {
    std::atomic<std::uint64_t> packets{0}, bytes{0}, frames{0}, key_frames{0};
    // Key-frame requests this side sent, the caller's and the stack's own.
    std::atomic<std::uint64_t> plis{0};
    // Requests for lost packets this side sent (NACKs), of every stream of the kind.
    std::atomic<std::uint64_t> nacks{0};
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
  std::size_t remote_candidates = 0;  // taken from the remote side over the peer's life
  bool remote_set = false;
  PeerState state = PeerState::new_;
  bool failed_reported = false;
  std::optional<Error> failure;  // what failed the peer, when the stack named it
  std::vector<std::shared_ptr<DataChannel::Impl>> channels;
  // The SCTP streams the remote side opened, and the labels of the channels taken (under `mu`).
  std::set<unsigned> remote_streams;
  std::set<std::string> remote_labels;
  // The remote side opened a channel this side does not take: the SCTP decoder takes no further packet.
  std::atomic<bool> sctp_blocked{false};
  GstElement* sctpdec = nullptr;  // webrtcbin's, borrowed once it adds it (under `mu`)
  GstElement* sctpenc = nullptr;  // likewise
  // Given to its SCTP elements; no other live peer of the process holds it (under `mu`).
  std::optional<std::uint16_t> sctp_association_id;
  std::atomic<bool> closing{false};
  // Methods on the caller's threads hold `life` shared while they touch stack objects; the teardown
  // takes it once, exclusively, before it stops and frees them.
  std::shared_mutex life;
  bool torn_down = false;
  // Without an a=max-message-size the remote side accepts 64 KiB.
  std::shared_ptr<std::atomic<std::uint64_t>> remote_max_message =
      std::make_shared<std::atomic<std::uint64_t>>(65536);
  std::atomic<bool> ever_connected{false};
  // The remote certificate's verdict, shared with the channels; what waits for it besides them.
  std::shared_ptr<PeerTrust> trust = std::make_shared<PeerTrust>();
  std::atomic<bool> verification_queued{false};
  int verification_tries = 0;  // worker thread
  std::vector<std::function<void(Impl&)>> held_until_trusted;  // under `mu`
  std::atomic<bool> bus_drain_pending{false};
  std::atomic<bool> gathered{false};

  std::mutex send_mu;  // the appsrcs and payloader state while media is written
  SendTrack video, audio;

#ifdef ZELK_TEST_HOOKS
  std::function<void(std::span<std::uint8_t>)> test_rewrite;  // see `Peer::test_rewrite_video_payloads`
  static GstPadProbeReturn on_test_rewrite(GstPad*, GstPadProbeInfo* info, gpointer data);
  std::atomic<std::uint64_t> repair_requests_heard{0};  // see `Peer::test_repair_requests_heard`
#endif
  Counters rx_video, rx_audio;
  // The stack's receiver of the video's repair stream, held for its count of the packets it restored;
  // none until the remote side sends one.
  std::atomic<GstElement*> rtx_receive{nullptr};
  std::uint64_t restored_video_packets();
  std::mutex rx_mu;
  av1::Depayloader av1_depay;

  // Every key-frame request toward the sender passes one gate: the caller's (`Peer::request_keyframe`)
  // and the stack's own, which its receive chain sends upstream (the depayloader at each gap in the
  // stream, the unit bound when it cuts a unit off). Each is a key frame the sender makes, so at most one
  // goes out per gap; the rest are dropped.
  static constexpr std::chrono::milliseconds kKeyframeRequestGap{300};
  std::mutex keyframe_mu;
  std::optional<std::chrono::steady_clock::time_point> last_keyframe_request;  // under `keyframe_mu`
  // Any thread: whether a request may go out now; counts it when it may.
  bool pass_keyframe_request();

  // A depayloader's error on a packet, on its streaming thread: a key frame is asked for and the error
  // reported, at most once per `kDepayloaderErrorGap` (a peer may send such packets at any rate).
  void depayloader_error(GstElement* depayloader, Error e);
  static constexpr std::chrono::seconds kDepayloaderErrorGap{1};
  std::mutex depayloader_errors_mu;
  std::optional<std::chrono::steady_clock::time_point> last_depayloader_error;  // under the mutex above
  std::uint64_t depayloader_errors_held = 0;                                    // likewise

  // Every packet a remote side asks for again is sent again from the repair history (the last
  // kRepairHistoryPackets of the stream); a side asking for the whole history over and over would make
  // this side send many times its stream. At most kRepairsPerWindow requests pass in each
  // kRepairWindow; the rest are dropped (the viewer then asks for a key frame).
  static constexpr guint kRepairHistoryPackets = 2048;
  static constexpr std::chrono::milliseconds kRepairWindow{100};
  static constexpr unsigned kRepairsPerWindow = 100;
  std::mutex repair_mu;
  std::chrono::steady_clock::time_point repair_window_start;  // under `repair_mu`
  unsigned repairs_in_window = 0;                              // under `repair_mu`
  bool pass_repair_request();
  static GstPadProbeReturn on_repair_request(GstPad*, GstPadProbeInfo* info, gpointer data);

  ~Impl() {
    if (pipe) gst_object_unref(pipe);
    if (GstElement* rtx = rtx_receive.exchange(nullptr)) gst_object_unref(rtx);
    release_sctp_association_id();
  }

  // ---- delivery to the caller ----
  // Stack threads and the worker hand everything to the caller's executor through this gate, which the
  // teardown shuts before the close completion is posted.
  std::shared_ptr<CallbackGate> gate = std::make_shared<CallbackGate>();

  template <class F>
  void emit(F&& f) {
    if (closing) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    gate->pass([&] {
      executor([weak, f = std::forward<F>(f)]() mutable {
        auto self = weak.lock();
        if (!self || self->closing) return;
        f(*self);
      });
    });
  }

  void report_error(Error e) {
    emit([e = std::move(e)](Impl& self) {
      if (self.handlers.on_error) self.handlers.on_error(e);
    });
  }

  // The stack's own end of the connection: `e` is reported like any error and kept as what failed the
  // peer, which the errors it only warns of (a packet a depayloader dropped) never become.
  void fail(Error e) {
    {
      std::lock_guard lock(mu);
      if (state != PeerState::failed && !failure) failure = e;
    }
    report_error(std::move(e));
    report_state(PeerState::failed);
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

  // Delivery that must wait for the remote certificate's verdict: kept while it is pending, dropped
  // once it has failed.
  void emit_trusted(std::function<void(Impl&)> f) {
    {
      std::lock_guard lock(mu);
      if (trust->verdict.load() == PeerTrust::pending) {
        held_until_trusted.push_back(std::move(f));
        return;
      }
    }
    if (trust->trusted()) emit(std::move(f));
  }

  // A completion from a stack thread or the worker: dropped once the teardown has shut the gate.
  template <class F>
  void complete(std::function<void(F)> done, F value) {
    if (!done) return;
    gate->pass([&] {
      executor([done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); });
    });
  }
  // A completion that does not go through the gate, for what the executor is known to take: the close
  // completion (which the owner waits for before its executor goes) and the failure of an operation
  // called after the close (the owner still hands work to its executor then).
  template <class F>
  void complete_ungated(std::function<void(F)> done, F value) {
    if (!done) return;
    try {
      executor([done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); });
    } catch (...) {
    }
  }

  // ---- building the pipeline ----
  Status build();

  Status declare_send_track(SendTrack& t, MediaKind kind, VideoCodec codec, TrackName name);
  // Answerer: gives each named send track its msid in the answer, which the stack cannot set itself.
  void name_send_tracks(GstSDPMessage* answer);

  // Answerer: webrtcbin makes no transceiver of its own for a remote offer before create-answer, so
  // ours must exist first, with the codec the offer proposes.
  void bind_send_track(SendTrack& t, const GstSDPMessage* sdp, MediaKind kind);

  GstClockTime running_time();

  // ---- stack callbacks (stack threads: only record and post) ----
  static bool made_by(GstElement* element, const char* factory);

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
  static void quiet_funnels_of(GstElement* encoder);

  // webrtcbin adds each transport as a bin that holds its encoder already, and its SCTP elements.
  static void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data);
  // How long the video's jitter buffer waits for a lost packet to come again (a round trip and a retry on
  // a home or office link; in-order packets never wait, docs/platform.md); how often the receiving
  // session may send feedback, and the report budget that lets it (a ceiling, not traffic).
  static constexpr std::chrono::milliseconds kRetransmissionWait{150};
  static constexpr std::chrono::milliseconds kFeedbackInterval{20};
  static constexpr int kFeedbackBitsPerSecond = 500000;
  // The packets the video's jitter buffer may ask for again, a second: three tries for each packet lost
  // at 5 % of 10 Mbit/s, with room; its budget fills at that pace up to a second's worth, so a key frame's
  // burst of losses is asked for at once. A sender that skips numbers by the thousand earns no more.
  static constexpr int kRepairRequestsPerSecond = 200;
  struct RepairBudget {
    std::mutex mu;
    double tokens = kRepairRequestsPerSecond;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    bool take(std::chrono::steady_clock::time_point now);
  };
  // One budget for every stream of the peer: a remote side that sends many streams earns no more.
  RepairBudget repair_budget;
  // Before each request for a lost packet leaves a video jitter buffer: drops it past the budget, and
  // counts it (`Counters::nacks`) when it goes on to the RTP session.
  static GstPadProbeReturn on_repair_request_out(GstPad*, GstPadProbeInfo* info, gpointer data);
  // The streams (SSRCs) this side receives (stream_choice.hpp), planned once the stack has accepted a
  // remote description: a refused one changes nothing.
  StreamChoice streams;
  // The senders of RTCP reports besides them (see `on_srtp_in`), as they first report.
  static constexpr std::uint64_t kNoReporter = UINT64_MAX;
  static constexpr std::size_t kMaxReporters = 4;
  std::atomic<bool> takes_reporters{true};  // false once the peer receives media
  std::array<std::atomic<std::uint64_t>, kMaxReporters> reporters{kNoReporter, kNoReporter, kNoReporter, kNoReporter};
  // Before each packet of the remote side enters the SRTP decoder.
  static GstPadProbeReturn on_srtp_in(GstPad*, GstPadProbeInfo* info, gpointer data);
  static void filter_streams_of(GstElement* decoder, Impl* self);
  // Whether and how a new receiving jitter buffer asks for lost packets again (docs/platform.md).
  static void on_new_jitter_buffer(GstElement* rtpbin, GstElement* jitter_buffer, guint session, guint ssrc,
                                   gpointer data);
  // Under `mu`: the peer's association id, taken on first use.
  std::optional<std::uint16_t> sctp_association_id_locked();
  // Once the pipeline is freed.
  void release_sctp_association_id();

  static void on_ice_candidate(GstElement*, guint mline, gchar* text, gpointer data);

  // ---- data channels (peer_channels.cpp) ----
  static void on_data_channel(GstElement*, GObject* object, gpointer data);

  std::shared_ptr<DataChannel::Impl> adopt_channel(GstWebRTCDataChannel* ch, bool local);

  // The SCTP decoder made a pad (and a thread) for a stream the remote side sent on; runs on the
  // decoder's input thread, inside the SCTP library's receive path.
  static void on_sctp_stream(GstElement*, GstPad* pad, gpointer data);
  bool is_local_stream(unsigned id);
  // Any thread: the remote side opened `what`, which this side does not take; blocks the decoder and
  // fails the peer (once).
  void refuse_remote_channel(const std::string& what);
  // Before each packet the SCTP decoder takes, on its input thread: drops it once the decoder is blocked.
  static GstPadProbeReturn on_sctp_packet(GstPad*, GstPadProbeInfo*, gpointer data);

  static void on_connection_state(GObject* object, GParamSpec*, gpointer data);

  static void on_ice_state(GObject* object, GParamSpec*, gpointer data);

  static void on_gathering_state(GObject* object, GParamSpec*, gpointer data);

  // A key frame in one burst overflows the default socket buffer of the selected pair.
  void enlarge_socket_buffers();

  static GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data);

  static GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data);

  // ---- receiving (offerer) ----
  static void on_pad_added(GstElement*, GstPad* pad, gpointer data);

  // On each received video stream's source pad of webrtcbin, for events on their way up to the RTP
  // session, which turns a key-frame request into RTCP: the gate for the stack's own requests.
  static GstPadProbeReturn on_keyframe_request_out(GstPad*, GstPadProbeInfo* info, gpointer data);

  static GstPadProbeReturn on_rtp_in(GstPad*, GstPadProbeInfo* info, gpointer data);

  void deliver_unit(EncodedUnit unit);
  void lose_video_unit(bool whole, bool keyframe);

  static EncodedUnit unit_from(GstSample* sample, MediaKind kind, VideoCodec codec);

  static GstFlowReturn on_h264_sample(GstAppSink* sink, gpointer data);

  static GstFlowReturn on_audio_sample(GstAppSink* sink, gpointer data);

  static GstFlowReturn on_av1_sample(GstAppSink* sink, gpointer data);

  // ---- negotiation ----
  void apply_remote(SdpType type, std::string sdp_text, std::function<void(Status)> done);

  void create_description(SdpType type, std::function<void(Result<std::string>)> done);

  void start_gathering_limit();

  // Worker thread only (serialised with the teardown).
  void add_candidate_now(unsigned mline, const std::string& text);

  // ---- statistics ----
  static Json value_to_json(const GValue* v);

  static std::string camel(std::string_view name);

  Json stats_to_json(const GstStructure* reply);

  // ---- the remote certificate (peer_trust.cpp) ----
  // Any thread: queues one verification on the worker (after `delay`), unless one is queued already.
  void request_verification(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Worker thread: compares the certificate of every DTLS transport that has one with the remote
  // description, and passes or fails the peer; stays pending while no transport has a certificate yet.
  void verify_remote_certificate();
  void refuse_remote(Error e);

  // ---- the close (worker thread) ----
  // A connected peer closes its open channels first, as WebRTC peers do, so the remote side sees their
  // end at once instead of at its own time limits. The teardown follows once they are closed, or after
  // this long.
  static constexpr std::chrono::milliseconds kChannelsCloseLimit{300};
  // A channel the caller closes gets this long to hand what it still holds to the association.
  static constexpr std::chrono::milliseconds kChannelDrainLimit{3000};
  // Closes `channel` once what was sent on it has been handed to the association, or at `deadline`;
  // `closed` runs after.
  void close_channel_once_sent(std::shared_ptr<DataChannel::Impl> channel, std::function<void()> closed,
                               std::chrono::steady_clock::time_point deadline);
  void close_channels_then_teardown();
  struct ClosingChannel {
    std::shared_ptr<DataChannel::Impl> channel;
    std::shared_ptr<bool> close_sent = std::make_shared<bool>(false);  // worker thread only
  };
  void teardown_once_closed(std::vector<ClosingChannel> closing_channels, std::chrono::steady_clock::time_point deadline);
  // Tears down (once) and completes every close asked for so far.
  void finish_close();
  std::vector<std::function<void()>> close_waiters;  // worker thread only
  bool close_finished = false;                        // worker thread only

  // ---- teardown (worker thread) ----
  // Blocks the SCTP decoder's input and waits until its thread has left the packet at hand.
  void quiesce_sctp();
  // Wakes every thread that waits inside the SCTP encoder for room in the association's send buffer.
  void release_sctp_senders();
  void teardown();
};

}  // namespace zelk::rtc
