#pragma once
// One WebRTC peer connection, for both ends of a Zelk session.
//
// The host answers a viewer's offer and sends media (encoded H.264 or AV1 access units, 20 ms Opus
// packets); the desktop app offers, receives media and creates the four data channels. Nothing outside
// this library includes a GStreamer header.
//
// Threads:
// - Every method is thread-safe and returns at once. Operations that need the stack to work (set a
//   description, create an offer or answer, statistics, close) take a completion instead of waiting.
// - Every handler and every completion runs through the caller's `Executor`, never on a stack thread:
//   the host passes a post to an Asio strand, the app a queued call to its UI thread. The executor must
//   not run the function inline on the calling thread of a peer method (that would re-enter the peer
//   while a method is still on the stack); posting to a queue is what it is for.
// - Handlers may call any method of the peer or of its channels. The executor must keep accepting
//   functions until the close completion has run; the close completion is the last function the peer
//   hands it (besides the completions of methods called after that), so the owner may let the executor
//   go once it has run.
//
// Ownership: `Peer::create` gives a shared handle. Dropping the last handle without `close` closes the
// peer in the background. After `close` no handler runs any more except the close completion, and
// every later operation fails; a completion still pending at that moment (an answer, statistics) may
// never run. The handlers are released once the peer is closed, so they may hold the peer or a
// channel. `DataChannel` handles stay valid after the peer has gone; their operations then fail.
//
// Trust: the remote side's DTLS certificate is checked against the fingerprint of its description once
// DTLS connects. Until it passes, `connected` is not reported, data-channel events are held (their sends
// fail) and received media is dropped; when it fails, the peer reports `on_certificate_refused` and
// `failed`, and its channels deliver nothing more.
//
// Failure: a remote side that closes its connection shows up as `PeerState::failed` (a browser's
// close() reaches us only as a transport error). The stack's own diagnostics go to
// `PeerHandlers::on_error`; the host logs them as warnings.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/error.hpp"
#include "zelk/json.hpp"
#include "zelk/protocol.hpp"

namespace zelk::rtc {

// Runs a function later on the caller's own thread or strand.
using Executor = std::function<void(std::function<void()>)>;

using IceServer = protocol::IceServer;

enum class VideoCodec { h264, av1 };
enum class MediaKind { video, audio };

// The connection states of the W3C WebRTC peer connection, in the stack's order of reporting.
enum class PeerState { new_, connecting, connected, disconnected, failed, closed };
std::string_view to_string(PeerState state);  // "new", "connecting", ...

// One ICE candidate in the init form of the WebRTC API, with its JSON form.
using Candidate = protocol::Candidate;

enum class SdpType { offer, answer };

// Whether a candidate line's address is an mDNS name ("….local"). Such remote candidates are not given
// to the ICE agent (see Peer::add_remote_candidate).
bool is_mdns_candidate(std::string_view candidate_text);

// What a remote offer carries that this side can send: AV1 video, Opus audio (read as the answer's codec
// choice reads it). Both false for a text that is no session description.
struct OfferedCodecs {
  bool av1 = false;
  bool opus = false;
};
OfferedCodecs offered_codecs(const std::string& offer_sdp);

// One encoded unit handed to the receiving caller: a whole access unit (H.264 Annex B byte stream, AV1
// temporal unit of OBUs with size fields) or one Opus packet.
// RTP payload bytes one received video unit may gather; past it the depayloader cuts the unit off.
inline constexpr std::size_t kMaxReceivedUnitBytes = 32u << 20;

struct EncodedUnit {
  MediaKind kind = MediaKind::video;
  VideoCodec codec = VideoCodec::h264;  // video only
  std::vector<std::uint8_t> data;
  // A key frame. Of a video unit that is not whole: it carried the start of one (an H.264 parameter set
  // or IDR slice), which is all that is known of it.
  bool keyframe = false;
  // Video: no packet of it was lost on the way (a unit with a gap is handed out broken, never mended).
  bool whole = true;
  std::uint32_t rtp_timestamp = 0;
  std::chrono::steady_clock::time_point received;  // when the unit left the jitter buffer
};

class DataChannel;

struct PeerConfig {
  std::vector<IceServer> ice_servers;
  // Local UDP address "address:port" for all media ("0.0.0.0:21118" in direct mode). A non-zero port
  // pins the ICE agent to that one port; creation fails when the port is taken.
  std::optional<std::string> udp_bind;
  // How long candidate gathering may take before the peer counts as failed.
  std::chrono::milliseconds gathering_limit{10000};
  // Receive-side jitter buffer; small because this is an interactive desktop.
  std::chrono::milliseconds jitter_buffer{20};
  // Socket buffer size asked for on the selected connection, so a large key frame in one burst fits.
  int socket_buffer_bytes = 4 * 1024 * 1024;
  // The data channels the remote side may open, by label, each once. Any other channel it opens (another
  // label, a label already taken, more streams than these) fails the peer: `on_channel_refused`, then
  // `failed`. The stack builds threads for every channel opened before any label is known and offers no
  // way to close one safely, so the connection goes instead. Left empty (the viewer, which creates its
  // channels itself), the first channel the remote side opens fails the peer.
  std::vector<std::string> remote_channels{"control", "input", "clipboard", "file"};
};

// The ids a sent track goes by on the other side: the track's own and the media stream's it belongs to.
struct TrackName {
  std::string track;
  std::string stream;
};

struct PeerHandlers {
  std::function<void(Candidate)> on_local_candidate;
  std::function<void(PeerState)> on_state;
  // A channel the remote side opened (the host's view), one of `PeerConfig::remote_channels`. Channels
  // this side created come from `create_data_channel` instead.
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
  // The viewer asked for a key frame (RTCP PLI or FIR).
  std::function<void()> on_keyframe_request;
  // A received track appeared (offerer): its kind and, for video, its codec.
  std::function<void(MediaKind, VideoCodec)> on_track;
  // Received media, one unit per call (offerer).
  std::function<void(EncodedUnit)> on_media;
  // A received video unit that never became one: the H.264 depayloader dropped it while it waited for
  // a key frame (at the start of the stream, after a gap or a packet it could not read) or it was cut
  // off at the unit bound, or the AV1 depayloader dropped it (malformed, or packets of it lost). `whole`:
  // no packet of it was lost on the way, so the unit itself was what could not be used. `keyframe`: its
  // packets that came carried the start of a key frame (a parameter set or an IDR slice; an AV1
  // sequence header).
  std::function<void(bool whole, bool keyframe)> on_video_lost;
  // Something went wrong inside the stack that the caller did not ask about (a warning to log).
  std::function<void(const Error&)> on_error;
  // The remote side's DTLS certificate is not the one its description names (or it named none, or
  // sent none): the connection is refused and `failed` follows. No data-channel event has reached the
  // caller by then.
  std::function<void(const Error&)> on_certificate_refused;
  // The remote side opened a channel `PeerConfig::remote_channels` does not allow (the error names it):
  // no further data-channel packet is received and `failed` follows.
  std::function<void(const Error&)> on_channel_refused;
};

class Peer {
 public:
  static Result<std::shared_ptr<Peer>> create(PeerConfig config, PeerHandlers handlers, Executor executor);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // --- answerer (host): tracks are declared before the offer arrives ---
  // One video track of the given codec, with a random SSRC. Fails after the remote description is set
  // or when a video track exists. A named track is announced in the answer under that track and stream
  // id (its msid); an unnamed one under ids the stack makes up.
  Status add_video_track(VideoCodec codec, TrackName name = {});
  // One Opus audio track (48 kHz stereo) with a random SSRC.
  Status add_audio_track(TrackName name = {});

  // --- offerer (app) ---
  // Receive-only video (H.264 and AV1 offered, in that preference) and audio (Opus) transceivers.
  Status add_receive_transceivers();
  // An ordered, reliable channel negotiated in band. Create all channels before the offer.
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label);
  // Asks the sender for a key frame (an RTCP request), unless a request went out less than 300 ms ago,
  // this method's or one the stack sends itself (at a gap in the received stream): whoever asks, the
  // sender hears at most one per 300 ms. True when this one goes out.
  bool request_keyframe();

  // --- negotiation ---
  void create_offer(std::function<void(Result<std::string>)> done);     // also set as local description
  void create_answer(std::function<void(Result<std::string>)> done);    // also set as local description
  void set_remote_description(SdpType type, std::string sdp, std::function<void(Status)> done);
  // The texts as set, or nothing yet.
  std::optional<std::string> local_description() const;
  std::optional<std::string> remote_description() const;
  // An error names why a candidate is not given to the ICE agent (not a candidate line, an mDNS name, a
  // section the description does not have); the agent's own verdict is not reported back by GStreamer.
  Status add_remote_candidate(const Candidate& candidate);

  // --- sending media (answerer) ---
  // The payload type the answer gave the track, or an error when the offer had no usable codec.
  Result<std::uint8_t> negotiated_payload_type(MediaKind kind) const;
  std::optional<std::uint32_t> ssrc(MediaKind kind) const;
  // One access unit (H.264 Annex B, or an AV1 temporal unit) lasting `duration`. Key frames carry
  // their own parameter sets (H.264 SPS/PPS, AV1 sequence header), as encoders write them.
  Status write_video(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration,
                     bool keyframe);
  // One 20 ms Opus packet; time stamps step exactly 20 ms while packets keep coming.
  Status write_audio(std::span<const std::uint8_t> packet);
#ifdef ZELK_TEST_HOOKS
  // Tests: `rewrite` sees the payload of each RTP packet of the H.264 video track as it leaves the
  // payloader (before the repair history and the encryption) and may change its bytes, so a test sender
  // can send packets no payloader makes. Set it before the track is declared.
  void test_rewrite_video_payloads(std::function<void(std::span<std::uint8_t>)> rewrite);
  // Tests: one RTP packet of the video's negotiated payload type, under a stream (`ssrc`) and numbers of
  // the caller's, sent beside the video track's own packets (before the repair history and the
  // encryption), so a test sender can send streams no track makes. Once the track has sent a unit.
  Status test_send_video_packet(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t timestamp, bool marker,
                                std::span<const std::uint8_t> payload);
  // Tests: the remote side's requests for lost packets (NACKs, one a packet) this sender has heard.
  std::uint64_t test_repair_requests_heard() const;
#endif

  // --- state ---
  PeerState state() const;
  // What failed the peer, set before `failed` is reported: the stack's own error, a refused certificate
  // or channel, a gathering that did not finish. Nothing while the peer has not failed, or where the
  // connection failed without naming a cause; never an error the stack only warned of on `on_error`.
  std::optional<Error> failure() const;
  // Statistics reports as a JSON array of objects with the WebRTC statistics names ("codec",
  // "inbound-rtp", "outbound-rtp", "transport", "candidate-pair", "local-candidate",
  // "remote-candidate").
  void get_stats(std::function<void(Result<Json>)> done);
  // Tears the connection down; `done` runs when every stack thread of this peer has stopped.
  void close(std::function<void()> done = {});

  struct Impl;

 private:
  explicit Peer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

enum class ChannelState { connecting, open, closing, closed };

struct ChannelHandlers {
  std::function<void()> on_open;
  std::function<void()> on_close;
  std::function<void(std::string)> on_text;
  std::function<void(std::vector<std::uint8_t>)> on_binary;
  std::function<void(const Error&)> on_error;
};

// A data channel. Events that happen before `set_handlers` are kept and delivered, in order, once the
// handlers are set, so a channel can wait in a queue without losing its first messages.
class DataChannel {
 public:
  ~DataChannel();
  const std::string& label() const;
  void set_handlers(ChannelHandlers handlers);
  ChannelState state() const;
  // Fail at once when the channel is not open or the message is larger than the remote side accepts.
  Status send_text(std::string_view text);
  Status send_binary(std::span<const std::uint8_t> data);
  std::uint64_t buffered_amount() const;
  // The largest message the remote side accepts, in bytes.
  std::uint64_t max_message_size() const;
  void close();

  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk::rtc
