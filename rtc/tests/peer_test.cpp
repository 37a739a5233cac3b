#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "zelk/testing/proc_status.hpp"
#include "support/bit_writer.hpp"
#include "support/encoders.hpp"
#include "support/loopback.hpp"
#include "support/lossy_relay.hpp"
#include "zelk/rtc/decoder.hpp"
#include "zelk/rtc/runtime.hpp"

// webrtcbin draws each SCTP association's id from the process's random numbers, below 65535. While set,
// every such draw gives the same id, as when two peers of one process happen to draw alike.
namespace {
std::atomic<bool> g_association_ids_alike{false};
}  // namespace

extern "C" gint32 g_random_int_range(gint32 begin, gint32 end) {
  using Draw = gint32 (*)(gint32, gint32);
  static const auto real = reinterpret_cast<Draw>(dlsym(RTLD_NEXT, "g_random_int_range"));
  if (g_association_ids_alike && begin == 0 && end == G_MAXUINT16) return 4242;
  return real(begin, end);
}

namespace zelk::rtc {
namespace {

using zelk::testing::rss_kib;

PeerConfig bound(const std::string& address) {
  PeerConfig c;
  c.udp_bind = address;
  return c;
}

using namespace std::chrono_literals;
using test::LoopbackPair;
using test::PairOptions;
using test::wait_for;

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

unsigned free_udp_port() {
  static unsigned next = 31000 + (getpid() % 1000) * 7;
  return next++;
}

// The host's and the viewer's end of one channel of a pair whose channels are open.
std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>> channel_ends(LoopbackPair& pair,
                                                                                  const std::string& label) {
  std::lock_guard lock(pair.seen.mu);
  return {pair.seen.host_channels[label], pair.seen.viewer_channels[label]};
}

TEST(Candidate, MdnsNamesAreRecognised) {
  EXPECT_TRUE(is_mdns_candidate("candidate:1 1 udp 2122260223 8b0f5e0a-1c2d-4e5f-8a9b-0c1d2e3f4a5b.local 53921 typ host"));
  EXPECT_FALSE(is_mdns_candidate("candidate:1 1 udp 2122260223 198.51.100.1 53921 typ host"));
  EXPECT_FALSE(is_mdns_candidate("candidate:1 1 udp 2122260223 local.example 1 typ host"));
  EXPECT_FALSE(is_mdns_candidate("candidate:1 1 udp"));
}

TEST(Candidate, JsonBothWays) {
  Candidate c{"candidate:1 1 UDP 2015363327 127.0.0.1 4000 typ host", "0", 0, std::nullopt};
  Json j = c.to_json();
  EXPECT_EQ(j, Json::parse(R"({"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 4000 typ host",
                               "sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})"));
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":1,"usernameFragment":"ab"})", true},
      {R"({"candidate":"candidate:x"})", true},
      {R"({"candidate":"","sdpMLineIndex":null})", true},
      {R"({"sdpMid":"0"})", false},
      {R"({"candidate":5})", false},
      {R"({"candidate":"c","sdpMLineIndex":-1})", false},
      {R"({"candidate":"c","sdpMLineIndex":1.5})", false},
      {R"(["candidate"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Candidate::from_json(Json::parse(c.json)).ok(), c.ok);
  }
  auto full = Candidate::from_json(Json::parse(cases[0].json));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->sdp_mline_index, 1u);
  EXPECT_EQ(full->username_fragment, "ab");
}

TEST(PeerLoopback, ChannelsCarryTextAndBinaryBothWaysUpToTheLimit) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.start());
  ASSERT_TRUE(pair.wait_connected()) << "errors: " << pair.seen.errors.size();
  ASSERT_TRUE(pair.wait_channels_open());
  {
    std::lock_guard lock(pair.seen.mu);
    for (const char* label : {"control", "input", "clipboard", "file"}) {
      EXPECT_EQ(pair.seen.host_open[label], 1) << label << " opened once on the host";
      EXPECT_EQ(pair.seen.viewer_open[label], 1) << label;
    }
  }
  auto host_ch = [&](const std::string& l) { std::lock_guard lock(pair.seen.mu); return pair.seen.host_channels[l]; };
  auto viewer_ch = [&](const std::string& l) { std::lock_guard lock(pair.seen.mu); return pair.seen.viewer_channels[l]; };
  // Malformed candidates from a viewer change nothing on a running connection.
  for (const char* text : {"candidate:", "candidate:x y z", "candidate:1 1 UDP 1 999.1.1.1 70000 typ host",
                           "candidate:1 1 UDP 2015363327 127.0.0.1 9 typ nonsense raddr"})
    (void)pair.host->add_remote_candidate({text, "0", 0, std::nullopt});
  for (const char* label : {"control", "input", "clipboard", "file"}) {
    EXPECT_TRUE(viewer_ch(label)->send_text(std::string("v:") + label));
    EXPECT_TRUE(host_ch(label)->send_text(std::string("h:") + label));
  }
  std::vector<std::uint8_t> bin{0, 1, 2, 255, 0};
  EXPECT_TRUE(viewer_ch("file")->send_binary(bin));
  EXPECT_TRUE(host_ch("file")->send_binary(bin));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(pair.seen.mu);
    return pair.seen.host_text.size() == 4 && pair.seen.viewer_text.size() == 4 &&
           pair.seen.host_binary.size() == 1 && pair.seen.viewer_binary.size() == 1;
  }));
  {
    std::lock_guard lock(pair.seen.mu);
    // Channels are independent streams: only each channel's own order is kept.
    std::set<std::pair<std::string, std::string>> host_got(pair.seen.host_text.begin(), pair.seen.host_text.end());
    std::set<std::pair<std::string, std::string>> viewer_got(pair.seen.viewer_text.begin(), pair.seen.viewer_text.end());
    for (const char* label : {"control", "input", "clipboard", "file"}) {
      EXPECT_TRUE(host_got.count({label, std::string("v:") + label})) << label;
      EXPECT_TRUE(viewer_got.count({label, std::string("h:") + label})) << label;
    }
    EXPECT_EQ(pair.seen.viewer_binary[0].second, bin);
    EXPECT_EQ(pair.seen.host_binary[0].second, bin);
  }

  // The limit is what the other side announced; one byte over is refused before anything is sent.
  auto file = viewer_ch("file");
  std::uint64_t limit = file->max_message_size();
  ASSERT_GE(limit, 65536u);
  ASSERT_LE(limit, 16u << 20);
  std::vector<std::uint8_t> big(limit, 0x5a);
  EXPECT_TRUE(file->send_binary(big));
  big.push_back(0);
  auto refused = file->send_binary(big);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("larger than the peer accepts"), std::string::npos);
  EXPECT_FALSE(host_ch("file")->send_text(std::string(host_ch("file")->max_message_size() + 1, 'x')));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(pair.seen.mu);
    return pair.seen.host_binary.size() == 2;
  }));
  {
    std::lock_guard lock(pair.seen.mu);
    EXPECT_EQ(pair.seen.host_binary[1].second.size(), limit);
  }
  EXPECT_TRUE(wait_for([&] { return file->buffered_amount() == 0; }));

  // Both sides hold both descriptions, as the password proof needs them.
  for (auto* p : {pair.host.get(), pair.viewer.get()}) {
    ASSERT_TRUE(p->local_description());
    ASSERT_TRUE(p->remote_description());
    EXPECT_NE(p->local_description()->find("a=fingerprint:"), std::string::npos);
  }
  EXPECT_EQ(*pair.host->remote_description(), *pair.viewer->local_description());
}

// A viewer that opens a channel besides the four (another label, a second one of a label, a fifth
// stream) fails the host's peer with an error naming it, once, and the host never hears of that channel.
// A fifth stream may be judged by its label or by the count, whichever the stack reports first.
TEST(PeerLoopback, AChannelBesidesTheFourFailsTheHostsPeer) {
  const struct {
    std::vector<std::string> channels;
    std::vector<std::string> errors;  // any of these
  } cases[] = {
      {{"control", "input", "clipboard", "chat"}, {"opened data channel \"chat\""}},
      {{"control", "input", "control", "file"}, {"opened a second data channel \"control\""}},
      {{"control", "input", "clipboard", "file", "extra"},
       {"opened more than 4 data channels", "opened data channel \"extra\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errors[0]);
    LoopbackPair pair(PairOptions{.channels = c.channels});
    ASSERT_TRUE(pair.start());
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard lock(pair.seen.mu);
      return !pair.seen.host_states.empty() && pair.seen.host_states.back() == PeerState::failed;
    })) << "the host's peer did not fail";
    std::this_thread::sleep_for(300ms);  // a second report would come now
    std::lock_guard lock(pair.seen.mu);
    ASSERT_EQ(pair.seen.host_channel_refused.size(), 1u);
    const std::string& refused = pair.seen.host_channel_refused[0];
    EXPECT_TRUE(std::any_of(c.errors.begin(), c.errors.end(),
                            [&](const std::string& e) { return refused.find(e) != std::string::npos; }))
        << refused;
    for (const auto& [label, ch] : pair.seen.host_channels) EXPECT_TRUE(label != "chat" && label != "extra") << label;
    EXPECT_LE(pair.seen.host_channels.size(), 4u);
    // What failed the peer is the refusal, for whoever reports the end.
    const auto failure = pair.host->failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->chain(), refused);
  }
}

// Candidates trickled after the answer, thousands of them, each a new pair for the ICE agent to keep and
// check: the peer takes a bounded number, refuses the rest, and the connection carries on.
TEST(PeerLoopback, CandidatesTrickledAfterTheAnswerAreBounded) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.start());
  ASSERT_TRUE(pair.wait_connected());
  ASSERT_TRUE(pair.wait_channels_open());
  const long before = rss_kib();
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = "candidate:" + std::to_string(i) + " 1 UDP 2015363327 127.0.0." +
                             std::to_string(2 + i / 1000) + " " + std::to_string(40000 + i % 1000) + " typ host";
    auto added = pair.host->add_remote_candidate({text, "0", 0, std::nullopt});
    if (!added) {
      ++refused;
      EXPECT_NE(added.error().message().find("candidates from the remote side"), std::string::npos);
    }
  }
  // The few the viewer trickled itself count too: all but at most 200 of these are refused.
  EXPECT_GE(refused, 2800);
  std::this_thread::sleep_for(3s);
  std::printf("3000 candidates after the answer: resident %ld -> %ld KiB, %d refused\n", before, rss_kib(), refused);
  std::shared_ptr<DataChannel> control;
  {
    std::lock_guard lock(pair.seen.mu);
    control = pair.seen.viewer_channels["control"];
  }
  ASSERT_TRUE(control->send_text("still here"));
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lock(pair.seen.mu);
    return !pair.seen.host_text.empty() && pair.seen.host_text.back().second == "still here";
  }));
  EXPECT_EQ(pair.host->state(), PeerState::connected);
}

// A description that names a certificate other than the one its side presents in the DTLS handshake,
// as a party on the media path would leave it while it ends DTLS with its own. The refusing side never
// reports "connected", and nothing on its channels reaches it, although the liar's side believes the
// connection is up and sends on every channel; a lying host's media is not delivered either.
TEST(PeerLoopback, ADescriptionThatLiesAboutItsCertificateIsRefusedBeforeAnythingIsDelivered) {
  const std::string lie =
      "sha-256 9D:0E:DA:12:27:9C:DC:99:13:B5:80:B7:38:B0:9F:3B:3F:BE:70:ED:93:12:6C:95:9C:A0:BA:F2:90:A6:D8:B4";
  auto replaced = [lie](std::string sdp) { return test::with_fingerprint(sdp, lie); };
  // The first line (the one the password proof binds) stays true; a later section names another.
  auto added = [lie](std::string sdp) { return sdp + "a=fingerprint:" + lie + "\r\n"; };
  struct Case {
    const char* what;
    bool viewer_lies;
    std::function<std::string(std::string)> edit;
  } cases[] = {
      {"the viewer's offer names another certificate", true, replaced},
      {"the host's answer names another certificate", false, replaced},
      {"the viewer's offer adds another certificate's line", true, added},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool viewer_lies = c.viewer_lies;
    PairOptions options;
    if (viewer_lies) options.edit_offer = c.edit;
    else options.edit_answer = c.edit;
    LoopbackPair pair(options);
    ASSERT_TRUE(pair.start());
    Peer& refuser = viewer_lies ? *pair.host : *pair.viewer;
    Peer& liar = viewer_lies ? *pair.viewer : *pair.host;
    ASSERT_TRUE(wait_for([&] { return refuser.state() == PeerState::failed; }));
    ASSERT_TRUE(wait_for([&] { return liar.state() == PeerState::connected; }));
    // The liar's side sees the refuser's true certificate: its channels open, and it sends on each.
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard lock(pair.seen.mu);
      auto& open = viewer_lies ? pair.seen.viewer_open : pair.seen.host_open;
      return open.size() == 4;
    }));
    std::map<std::string, std::shared_ptr<DataChannel>> liar_channels;
    {
      std::lock_guard lock(pair.seen.mu);
      liar_channels = viewer_lies ? pair.seen.viewer_channels : pair.seen.host_channels;
    }
    test::OpusEncoder opus;
    for (int i = 0; i < 50; ++i) {
      for (auto& [label, ch] : liar_channels) (void)ch->send_text("hello on " + label);
      if (!viewer_lies) (void)pair.host->write_audio(opus.encode_20ms());
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lock(pair.seen.mu);
    auto& states = viewer_lies ? pair.seen.host_states : pair.seen.viewer_states;
    EXPECT_EQ(std::count(states.begin(), states.end(), PeerState::connected), 0);
    EXPECT_EQ(states.back(), PeerState::failed);
    auto& refused = viewer_lies ? pair.seen.host_refused : pair.seen.viewer_refused;
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("does not match"), std::string::npos) << refused[0];
    const auto failure = refuser.failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->chain(), refused[0]);
    EXPECT_FALSE(liar.failure()) << liar.failure()->chain();
    EXPECT_TRUE((viewer_lies ? pair.seen.host_open : pair.seen.viewer_open).empty());
    EXPECT_TRUE((viewer_lies ? pair.seen.host_text : pair.seen.viewer_text).empty());
    EXPECT_TRUE(pair.seen.viewer_media.empty());
    // What the refuser's own channels would send goes nowhere.
    for (auto& [label, ch] : viewer_lies ? pair.seen.host_channels : pair.seen.viewer_channels)
      EXPECT_FALSE(ch->send_text("x")) << label;
  }
}

struct MediaCase {
  VideoCodec codec;
  std::uint8_t payload_type;
  const char* mime;
};

class PeerMedia : public ::testing::TestWithParam<MediaCase> {};

TEST_P(PeerMedia, AccessUnitsArriveDecodedWithTheirSizeAndAudioAndKeyFrameRequestsFlow) {
  const auto param = GetParam();
  LoopbackPair pair(PairOptions{param.codec});
  auto decoder = VideoDecoder::create(param.codec);
  ASSERT_TRUE(decoder);
  std::mutex mu;
  std::vector<std::pair<int, int>> sizes;
  std::vector<std::uint32_t> numbers;
  int audio_packets = 0, video_units = 0, video_keys = 0, decode_errors = 0;
  pair.on_media = [&](const EncodedUnit& unit) {
    std::lock_guard lock(mu);
    if (unit.kind == MediaKind::audio) {
      ++audio_packets;
      return;
    }
    EXPECT_EQ(unit.codec, param.codec);
    ++video_units;
    if (unit.keyframe) ++video_keys;
    auto pic = (*decoder)->decode(unit);
    if (!pic) ++decode_errors;
    if (pic && *pic) {
      sizes.emplace_back((*pic)->width, (*pic)->height);
      numbers.push_back(test::read_frame_number((*pic)->y.data(), (*pic)->width));
    }
  };
  ASSERT_TRUE(pair.start());
  ASSERT_TRUE(pair.wait_connected());
  auto pt = pair.host->negotiated_payload_type(MediaKind::video);
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, param.payload_type);  // the offer's number for the codec
  ASSERT_TRUE(pair.host->negotiated_payload_type(MediaKind::audio));
  EXPECT_NE(pair.host->ssrc(MediaKind::video), pair.host->ssrc(MediaKind::audio));
  // The answer announces the SSRCs the tracks send with, and each track's section names the track and
  // its stream, also on its SSRC's msid line.
  const std::string answer = *pair.host->local_description();
  for (auto [kind, media, track] : {std::tuple{MediaKind::video, "m=video", "zelk-video"},
                                    std::tuple{MediaKind::audio, "m=audio", "zelk-audio"}}) {
    const std::string ssrc = std::to_string(*pair.host->ssrc(kind));
    const auto begin = answer.find(media);
    ASSERT_NE(begin, std::string::npos);
    const std::string section = answer.substr(begin, answer.find("\r\nm=", begin) - begin + 2);
    EXPECT_NE(section.find("a=ssrc:" + ssrc + " "), std::string::npos);
    EXPECT_NE(section.find(std::string("\r\na=msid:zelk-screen ") + track + "\r\n"), std::string::npos) << section;
    EXPECT_NE(section.find("\r\na=ssrc:" + ssrc + " msid:zelk-screen " + track + "\r\n"), std::string::npos) << section;
    EXPECT_EQ(section.find("webrtctransceiver"), std::string::npos) << section;
  }

  auto enc = param.codec == VideoCodec::h264 ? test::VideoEncoder::h264(320, 240, 30, 500)
                                             : test::VideoEncoder::av1(320, 240, 30, 500);
  test::OpusEncoder opus;
  // Like the host's video thread: a key frame first and whenever the viewer asks for one (a unit
  // that reaches the viewer before its receive path is ready is lost, and the viewer then asks).
  auto key_requests = [&] {
    std::lock_guard lock(pair.seen.mu);
    return pair.seen.keyframe_requests;
  };
  int answered = key_requests();
  constexpr std::uint32_t kFrames = 45;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    bool force = i == 0 || key_requests() != answered;
    answered = key_requests();
    auto f = enc->encode(i, force);
    if (f.data.empty()) continue;
    EXPECT_TRUE(pair.host->write_video(f.data, 33ms, f.keyframe));
    for (int k = 0; k < 2; ++k) EXPECT_TRUE(pair.host->write_audio(opus.encode_20ms()));
    std::this_thread::sleep_for(15ms);
  }
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(mu);
    return !numbers.empty() && numbers.back() == kFrames - 1 && audio_packets >= 60;
  })) << "decoded " << sizes.size() << " of " << video_units << " units (" << video_keys << " key, "
       << decode_errors << " refused), audio " << audio_packets << ", key-frame requests " << key_requests() << [&] {
         std::lock_guard lock(pair.seen.mu);
         std::string all;
         for (auto& e : pair.seen.errors) all += "\n  " + e;
         return all;
       }();
  int decoded = 0;
  {
    std::lock_guard lock(mu);
    decoded = static_cast<int>(sizes.size());
    EXPECT_GE(decoded, 20);
    for (auto s : sizes) EXPECT_EQ(s, (std::pair<int, int>{320, 240}));
    // One picture per access unit: a frame of several slices must not come out as two pictures.
    EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) == numbers.end());
  }

  int before = key_requests();
  // Once the pace allows: the receive chain may have asked a moment ago.
  EXPECT_TRUE(wait_for([&] { return pair.viewer->request_keyframe(); }));
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lock(pair.seen.mu);
    return pair.seen.keyframe_requests > before;
  }));

  std::promise<Result<Json>> stats;
  pair.viewer->get_stats([&](Result<Json> r) { stats.set_value(std::move(r)); });
  auto reports = stats.get_future().get();
  ASSERT_TRUE(reports);
  {
    std::lock_guard lock(mu);
    merge_decoder_stats(*reports, (*decoder)->name(), (*decoder)->stats());
  }
  const Json* inbound = nullptr;
  std::string codec_id;
  for (const auto& r : *reports)
    if (r.value("type", "") == "inbound-rtp" && r.value("kind", "") == "video") inbound = &r;
  ASSERT_TRUE(inbound);
  EXPECT_GE(inbound->value("framesReceived", 0), decoded);
  EXPECT_EQ(inbound->value("framesDecoded", 0), decoded);
  EXPECT_GT(inbound->value("bytesReceived", 0), 1000);
  EXPECT_EQ(inbound->value("frameWidth", 0), 320);
  bool codec_named = false;
  for (const auto& r : *reports)
    if (r.value("type", "") == "codec" && r.value("id", "") == inbound->value("codecId", ""))
      codec_named = r.value("mimeType", "") == param.mime;
  EXPECT_TRUE(codec_named);
  // The session reads whether the link is relayed from the selected pair's candidates.
  auto find = [&](const std::string& id) -> const Json* {
    for (const auto& r : *reports)
      if (r.value("id", "") == id) return &r;
    return nullptr;
  };
  std::string pair_id;
  for (const auto& r : *reports)
    if (r.value("type", "") == "transport") pair_id = r.value("selectedCandidatePairId", "");
  const Json* selected = find(pair_id);
  ASSERT_TRUE(selected);
  const Json* local = find(selected->value("localCandidateId", ""));
  const Json* remote = find(selected->value("remoteCandidateId", ""));
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(local->value("type", ""), "local-candidate");
  EXPECT_EQ(remote->value("type", ""), "remote-candidate");
  EXPECT_EQ(local->value("candidateType", ""), "host");
}

// On a path that loses packets, the viewer asks for each lost video packet again and the host sends it
// through its repair stream, for either codec (the offer names a repair type for each) and with an audio
// track in the same bundle (whose buffer must not switch retransmission off for the video's). One big
// packet in eight is lost, repairs included: about half the units would break without repairs, and
// H.264 would show nothing more until the next key frame. The repairs are counted where they come in,
// not in the units they mend: the buffer waits only a moment for a repair, and on a loaded machine a
// repair (or the packet after a gap, which reveals it) can come after that moment; the unit is then
// lost, as it should be, and a key frame asked for.
TEST_P(PeerMedia, LostVideoPacketsAreAskedForAndComeAgain) {
  const auto param = GetParam();
  test::LossyRelay relay;
  PairOptions options{param.codec, true};
  options.edit_host_candidate = [&](const std::string& c) { return relay.host_candidate(c); };
  options.edit_viewer_candidate = [&](const std::string& c) { return relay.viewer_candidate(c); };
  LoopbackPair pair(options);
  std::atomic<int> units{0};
  pair.on_media = [&](const EncodedUnit& u) {
    if (u.kind == MediaKind::video) ++units;
  };
  ASSERT_TRUE(pair.start());
  ASSERT_TRUE(pair.wait_connected());
  auto enc = param.codec == VideoCodec::h264 ? test::VideoEncoder::h264(640, 480, 30, 3000)
                                             : test::VideoEncoder::av1(640, 480, 30, 3000);
  const auto key_requests = [&] {
    std::lock_guard lock(pair.seen.mu);
    return pair.seen.keyframe_requests;
  };
  const auto inbound_video = [&] {
    std::promise<Result<Json>> stats;
    pair.viewer->get_stats([&](Result<Json> r) { stats.set_value(std::move(r)); });
    auto reports = stats.get_future().get();
    Json inbound;
    if (reports)
      for (const auto& r : *reports)
        if (r.value("type", "") == "inbound-rtp" && r.value("kind", "") == "video") inbound = r;
    return inbound;
  };
  // Like the host: a key frame first and whenever the viewer asks (a unit sent before the receive path
  // is ready is lost).
  std::uint32_t number = 0;
  int answered = 0;
  const auto send = [&] {
    const bool force = number == 0 || key_requests() != answered;
    answered = key_requests();
    auto f = enc->encode(number++, force);
    EXPECT_TRUE(pair.host->write_video(f.data, 33ms, f.keyframe));
    std::this_thread::sleep_for(33ms);
  };
  ASSERT_TRUE(wait_for([&] {
    send();
    return units > 0;
  })) << "no unit came through the relay";
  std::this_thread::sleep_for(300ms);  // what is on its way has come
  relay.lose_one_in(8);
  // The lossy stream goes on until repairs have come for a number of lost packets: how many gaps are
  // seen while their wait lasts depends on the machine's load, not on the stream (a repair is also lost
  // as often as the packet was), so the stream is sent until the repairs are there, not for a set length.
  constexpr int kFrames = 60;
  constexpr std::uint64_t kRepairs = 10;
  int sent = 0;
  Json inbound;
  const auto restored = [&] { return inbound.value("retransmittedPacketsReceived", std::uint64_t{0}); };
  EXPECT_TRUE(wait_for([&] {
    for (int k = 0; k < 10; ++k, ++sent) send();
    inbound = inbound_video();
    return sent >= kFrames && restored() >= kRepairs;
  })) << sent << " units sent, " << relay.lost() << " packets lost: " << inbound.dump();
  EXPECT_GT(relay.lost(), 5u);
  // And the stream goes on once the path is clean again.
  relay.lose_one_in(0);
  const int after = units;
  EXPECT_TRUE(wait_for([&] {
    send();
    return units > after;
  }));
}

// On a path that loses packets the viewer's receive chain asks for a key frame at each gap, and the
// caller asks too. Whoever asks, the sender hears at most one request per gap: the stack's own requests
// used to come on top of the caller's paced ones.
TEST(PeerLoopback, KeyFrameRequestsOfTheStackAndTheCallerKeepOnePace) {
  test::LossyRelay relay;
  PairOptions options{VideoCodec::h264, false};
  options.edit_host_candidate = [&](const std::string& c) { return relay.host_candidate(c); };
  options.edit_viewer_candidate = [&](const std::string& c) { return relay.viewer_candidate(c); };
  LoopbackPair pair(options);
  std::atomic<int> units{0};
  pair.on_media = [&](const EncodedUnit&) { ++units; };
  ASSERT_TRUE(pair.start());
  ASSERT_TRUE(pair.wait_connected());
  // About 25 Mbit/s: the stack's RTCP interval, and with it how often it may ask, shrinks with the rate.
  test::H264Stream stream{.width = 640, .height = 368, .coded_macroblocks = 4};
  const auto requests = [&] {
    std::lock_guard lock(pair.seen.mu);
    return pair.seen.keyframe_request_times;
  };
  // A sender that answers no request, at 30 units a second; the caller asks every 16 ms.
  bool first = true;
  const auto play = [&](std::chrono::milliseconds length) {
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      EXPECT_TRUE(pair.host->write_video(first ? stream.key() : stream.skip(100 * 1000), 33ms, first));
      first = false;
      for (int k = 0; k < 2; ++k) {
        pair.viewer->request_keyframe();
        std::this_thread::sleep_for(16ms);
      }
    }
  };
  ASSERT_TRUE(wait_for([&] {
    play(100ms);
    return units > 0;
  })) << "no unit came through the relay";
  relay.lose_one_in(7);
  play(500ms);
  const std::size_t before = requests().size();
  const auto start = std::chrono::steady_clock::now();
  play(4000ms);
  // What is still on its way arrives within a few round trips on loopback.
  std::this_thread::sleep_for(300ms);
  const auto heard = requests();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::size_t counted = heard.size() - before;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::printf("key-frame requests heard by the sender: %zu in %lld ms (%.1f a second), %llu packets lost\n", counted,
              static_cast<long long>(ms), double(counted) * 1000.0 / double(ms),
              static_cast<unsigned long long>(relay.lost()));
  EXPECT_GT(relay.lost(), 0u);
  EXPECT_GE(counted, 3u) << "the viewer stopped asking";
  EXPECT_LE(counted, static_cast<std::size_t>(elapsed / 300ms) + 2);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PeerMedia,
                         ::testing::Values(MediaCase{VideoCodec::h264, 102, "video/H264"},
                                           MediaCase{VideoCodec::av1, 45, "video/AV1"}),
                         [](const auto& info) { return info.param.codec == VideoCodec::h264 ? "H264" : "AV1"; });

TEST(PeerLoopback, AViewerWithoutTheCodecStillGetsAnAnswerAndTheTrackReportsNoCodec) {
  struct Case {
    const char* name;
    VideoCodec codec;
    int removed_pt;
    MediaKind missing;
  } cases[] = {
      {"no AV1 in the offer", VideoCodec::av1, 45, MediaKind::video},
      {"no H.264 in the offer", VideoCodec::h264, 102, MediaKind::video},
      {"no Opus in the offer", VideoCodec::h264, 111, MediaKind::audio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairOptions options{c.codec, true, "127.0.0.1:0", {"control"}};
    options.edit_offer = [&](std::string sdp) { return test::without_payload_type(sdp, c.removed_pt); };
    LoopbackPair pair(options);
    ASSERT_TRUE(pair.start());
    ASSERT_TRUE(pair.wait_connected());
    ASSERT_TRUE(pair.wait_channels_open());
    EXPECT_FALSE(pair.host->negotiated_payload_type(c.missing));
    MediaKind other = c.missing == MediaKind::video ? MediaKind::audio : MediaKind::video;
    EXPECT_TRUE(pair.host->negotiated_payload_type(other));
    std::uint8_t unit[] = {0, 0, 0, 1, 0x65, 0};
    EXPECT_FALSE(c.missing == MediaKind::video ? pair.host->write_video(unit, 33ms, true) : pair.host->write_audio(unit));
  }
}

TEST(PeerLoopback, FixedPortIsUsedRefusedWhileTakenAndFreeAgainAfterClose) {
  unsigned port = free_udp_port();
  std::string bind = "127.0.0.1:" + std::to_string(port);
  {
    LoopbackPair pair(PairOptions{VideoCodec::h264, false, bind});
    ASSERT_TRUE(pair.start());
    ASSERT_TRUE(pair.wait_connected());
    {
      std::lock_guard lock(pair.seen.mu);
      ASSERT_FALSE(pair.seen.host_candidates.empty());
      for (const auto& c : pair.seen.host_candidates)
        EXPECT_NE(c.candidate.find(" 127.0.0.1 " + std::to_string(port) + " typ host"), std::string::npos)
            << c.candidate;
    }
    test::SerialExecutor exec;
    auto second = Peer::create(bound(bind), {}, exec.executor());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().chain().find("not free"), std::string::npos) << second.error().chain();
  }
  LoopbackPair again(PairOptions{VideoCodec::h264, false, bind});
  ASSERT_TRUE(again.start());
  EXPECT_TRUE(again.wait_connected());
}

TEST(PeerLoopback, BadInputIsRefusedWithoutHarm) {
  test::SerialExecutor exec;
  for (const char* bind : {"127.0.0.1", "nonsense:80", "127.0.0.1:99999", "1.2.3:5"}) {
    EXPECT_FALSE(Peer::create(bound(bind), {}, exec.executor())) << bind;
  }
  EXPECT_FALSE(Peer::create([] { PeerConfig c; c.ice_servers = {{{"http://x"}, "", ""}}; return c; }(), {}, exec.executor()));
  EXPECT_FALSE(Peer::create({}, {}, Executor{}));

  auto peer = Peer::create({}, {}, exec.executor());
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*peer)->add_video_track(VideoCodec::h264));
  EXPECT_FALSE((*peer)->add_video_track(VideoCodec::av1));
  std::uint8_t au[] = {0, 0, 0, 1, 0x65};
  EXPECT_FALSE((*peer)->write_video(au, 33ms, true)) << "no media before negotiation";
  EXPECT_FALSE((*peer)->negotiated_payload_type(MediaKind::video));
  for (const char* sdp : {"", "garbage", "v=0\r\n", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"}) {
    std::promise<Status> done;
    (*peer)->set_remote_description(SdpType::offer, sdp, [&](Status st) { done.set_value(std::move(st)); });
    EXPECT_FALSE(done.get_future().get()) << sdp;
  }
  // Before a description the section cannot be judged: kept for it (and dropped with the peer).
  EXPECT_TRUE((*peer)->add_remote_candidate({"candidate:1 1 UDP 1 999.1.1.1 1 typ host", "", 7, {}}));
  EXPECT_FALSE((*peer)->add_remote_candidate({"not a candidate", "", 0, {}}));
  EXPECT_FALSE((*peer)->add_remote_candidate({"candidate:1 1 UDP 1 abc.local 1 typ host", "", 0, {}}));
  std::promise<void> closed;
  (*peer)->close([&] { closed.set_value(); });
  closed.get_future().wait();
  EXPECT_FALSE((*peer)->write_video(au, 33ms, true));
  EXPECT_FALSE((*peer)->create_data_channel("x"));
}

// Each operation that takes a completion, called once the peer is closed, completes with an error: a
// caller awaiting one must not wait for ever. A second close's completion is handed over after the
// earlier calls' (one worker, one executor, both in order), so by then every failure has arrived.
TEST(PeerLoopback, OperationsAfterTheCloseCompleteWithAnError) {
  test::SerialExecutor exec;
  for (const bool offerer : {false, true}) {
    SCOPED_TRACE(offerer ? "offerer" : "answerer");
    auto made = Peer::create({}, {}, exec.executor());
    ASSERT_TRUE(made);
    std::shared_ptr<Peer> peer = *made;
    if (offerer) ASSERT_TRUE(peer->add_receive_transceivers());
    else ASSERT_TRUE(peer->add_video_track(VideoCodec::h264));
    std::promise<void> closed;
    peer->close([&] { closed.set_value(); });
    closed.get_future().wait();

    std::map<std::string, std::string> failures;  // the executor's thread, read after the second close
    auto failed = [&](const char* what) {
      return [&failures, what](auto result) { failures[what] = result ? "succeeded" : result.error().message(); };
    };
    peer->set_remote_description(SdpType::offer, "v=0\r\n", failed("set_remote_description"));
    peer->create_offer(failed("create_offer"));
    peer->create_answer(failed("create_answer"));
    peer->get_stats(failed("get_stats"));
    std::promise<void> again;
    peer->close([&] { again.set_value(); });
    again.get_future().wait();
    const std::map<std::string, std::string> expected{{"set_remote_description", "peer is closed"},
                                                      {"create_offer", "peer is closed"},
                                                      {"create_answer", "peer is closed"},
                                                      {"get_stats", "peer is closed"}};
    EXPECT_EQ(failures, expected);
  }
}

TEST(PeerLoopback, RepeatedConnectAndCloseLeavesNoThreadsOrMemoryBehind) {
  auto cycle = [] {
    LoopbackPair pair(PairOptions{VideoCodec::h264, true, "127.0.0.1:0", {"control"}});
    ASSERT_TRUE(pair.start());
    ASSERT_TRUE(pair.wait_connected());
    ASSERT_TRUE(pair.wait_channels_open());
  };
  // The first cycles fill the allocator's arenas and the stack's caches; measure after them.
  for (int i = 0; i < 10; ++i) cycle();
  std::this_thread::sleep_for(200ms);
  int baseline = thread_count();
  long rss_before = rss_kib();
  for (int i = 0; i < 20; ++i) cycle();
  long growth = rss_kib() - rss_before;
  // A pipeline kept alive per cycle costs well over a megabyte each; warm cycles grow by a few
  // hundred KiB in all.
  EXPECT_LT(growth, 8 * 1024) << "resident memory grew " << growth << " KiB over 20 cycles";
  // Pooled stack threads linger a moment after their last task.
  EXPECT_TRUE(wait_for([&] { return thread_count() <= baseline + 2; }))
      << "threads: " << thread_count() << " after, " << baseline << " before";
}

// The SCTP elements of a process find their association by id in one table: two live peers whose
// associations drew the same id connected, and the second never opened a channel.
TEST(PeerLoopback, ChannelsOpenWhenTheStackDrawsTheSameAssociationIdForBothPeers) {
  g_association_ids_alike = true;
  {
    LoopbackPair pair(PairOptions{VideoCodec::h264, false, "127.0.0.1:0", {"control"}});
    ASSERT_TRUE(pair.start());
    EXPECT_TRUE(pair.wait_connected());
    EXPECT_TRUE(pair.wait_channels_open());
  }
  g_association_ids_alike = false;
}

// The end of a peer reaches the other side as the end of its channels, at once and not at a connection
// time limit, and the closing side's own handlers hear nothing more. (Whether what was sent just before
// an end is delivered is up to the receiving stack, which flushes a stream's undelivered messages when its
// reset arrives: the protocol never relies on it.)
TEST(PeerLoopback, ClosingAPeerEndsItsChannelsOnTheOtherSide) {
  LoopbackPair pair(PairOptions{std::nullopt, false, "127.0.0.1:0", {"control", "input", "clipboard", "file"}});
  ASSERT_TRUE(pair.start());
  ASSERT_TRUE(pair.wait_connected());
  ASSERT_TRUE(pair.wait_channels_open());
  const auto viewer_input = channel_ends(pair, "input").second;
  // One channel closed by the viewer while messages are still queued: the host sees the end, and its stack
  // answers by closing its side.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(viewer_input->send_text("m" + std::to_string(i)));
  viewer_input->close();
  // Closed for the caller at once, while the stack still sends what it holds.
  EXPECT_EQ(viewer_input->state(), ChannelState::closing);
  EXPECT_FALSE(viewer_input->send_text("late")) << "a closed channel took a new message";
  ASSERT_TRUE(wait_for([&] { return viewer_input->state() == ChannelState::closed; }))
      << "the host's stack never answered the channel's close";
  {
    std::lock_guard lock(pair.seen.mu);
    EXPECT_EQ(pair.seen.host_closed["input"], 1);
    EXPECT_FALSE(pair.seen.host_text.empty()) << "the close cut off everything sent before it";
    EXPECT_EQ(std::count(pair.seen.host_text.begin(), pair.seen.host_text.end(), std::pair<std::string, std::string>("input", "late")), 0);
  }
  // The host's peer closes: the viewer sees the other three end, its connection still up.
  std::promise<void> closed;
  pair.host->close([&] { closed.set_value(); });
  closed.get_future().wait();
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(pair.seen.mu);
    return pair.seen.viewer_closed.size() == 4;
  })) << "the viewer never saw the host's channels end";
  std::lock_guard lock(pair.seen.mu);
  for (const char* label : {"control", "clipboard", "file"}) EXPECT_EQ(pair.seen.host_closed.count(label), 0u) << label;
  EXPECT_EQ(std::count(pair.seen.viewer_states.begin(), pair.seen.viewer_states.end(), PeerState::failed), 0);
}

// A side that sends faster than the other takes has its channel's sending thread wait inside the stack for
// room; when the other side closes its channels and goes meanwhile, as a viewer's goodbye does, that room
// never comes. The close of the sending peer still completes, and the process's next peers still
// connect: the close used to stop the pipeline under the waiting thread and wait for it for ever, and
// with it the one worker every peer of the process uses.
TEST(PeerLoopback, ClosingWhileAChannelWaitsForRoomTheRemoteSideNoLongerGives) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LoopbackPair pair(PairOptions{std::nullopt, false, "127.0.0.1:0", {"control", "clipboard"}});
    ASSERT_TRUE(pair.start());
    ASSERT_TRUE(pair.wait_connected());
    ASSERT_TRUE(pair.wait_channels_open());
    // Not a structured binding: the flood thread captures the host end, which clang 14 refuses for one.
    const auto ends = channel_ends(pair, "clipboard");
    const auto& host_ch = ends.first;
    const auto& viewer_ch = ends.second;
    auto control = channel_ends(pair, "control").second;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> most_buffered{0};
    std::thread flood([&] {
      const std::string msg(60 * 1000, 'k');
      while (!stop) {
        for (int k = 0; k < 4 && host_ch->buffered_amount() < (4u << 20); ++k) (void)host_ch->send_text(msg);
        most_buffered = std::max<std::uint64_t>(most_buffered, host_ch->buffered_amount());
        std::this_thread::sleep_for(1ms);
      }
    });
    // The host's queue backs up; the viewer closes its channels under it and then goes.
    EXPECT_TRUE(wait_for([&] { return most_buffered >= (1u << 20); })) << "the flood never backed up";
    viewer_ch->close();
    control->close();
    wait_for([&] { return control->state() == ChannelState::closed; }, 1500ms);
    std::promise<void> viewer_gone;
    pair.viewer->close([&] { viewer_gone.set_value(); });
    viewer_gone.get_future().wait();
    std::this_thread::sleep_for(500ms);
    stop = true;
    flood.join();

    std::promise<void> closed;
    pair.host->close([&] { closed.set_value(); });
    if (closed.get_future().wait_for(60s) != std::future_status::ready) {
      // Everything after this would wait on the same stuck worker.
      std::fprintf(stderr, "the host's close never completed\n");
      std::_Exit(1);
    }
  }
  LoopbackPair after(PairOptions{std::nullopt, false, "127.0.0.1:0", {"control"}});
  ASSERT_TRUE(after.start());
  EXPECT_TRUE(after.wait_connected());
  EXPECT_TRUE(after.wait_channels_open());
}

// How often the library's one worker thread ("zelk-rtc") has gone to sleep and woken up again so far.
long worker_wakeups() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  long n = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm != "zelk-rtc") continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) n = std::atol(line.c_str() + line.find(':') + 1);
  }
  closedir(d);
  return n;
}

// A channel closed while the remote side has stopped reading (its association takes nothing more, its
// peer still up) closes after a bounded wait for its queue: the wait used to poll the queue every few
// milliseconds on the worker every peer of the process shares, for as long as the peer lived.
TEST(PeerLoopback, AChannelClosedWhileTheRemoteSideStopsReadingClosesWithinItsBound) {
  LoopbackPair pair(PairOptions{std::nullopt, false, "127.0.0.1:0", {"control", "clipboard"}});
  ASSERT_TRUE(pair.start());
  ASSERT_TRUE(pair.wait_connected());
  ASSERT_TRUE(pair.wait_channels_open());
  auto host_ch = channel_ends(pair, "clipboard").first;
  // A channel the viewer does not take: its peer fails and its association reads nothing more.
  ASSERT_TRUE(pair.host->create_data_channel("unasked"));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(pair.seen.mu);
    return std::count(pair.seen.viewer_states.begin(), pair.seen.viewer_states.end(), PeerState::failed) > 0;
  }));
  const std::string msg(60 * 1000, 'k');
  ASSERT_TRUE(wait_for([&] {
    if (host_ch->buffered_amount() < (1u << 20)) (void)host_ch->send_text(msg);
    return host_ch->buffered_amount() >= (1u << 20);
  })) << "the queue never backed up";
  const auto asked = std::chrono::steady_clock::now();
  host_ch->close();
  EXPECT_FALSE(host_ch->send_text("late"));
  // The worker falls quiet once the channel is closed anyway: a few wake-ups in 300 ms (the peers' bus
  // housekeeping), where the poll, every 5 ms, made about sixty. It polls until it closes, so the first
  // quiet stretch begins with the close, which comes at the bound (3 s) at the latest; the slack is for
  // a busy machine's worker.
  std::chrono::steady_clock::time_point quiet_from;
  EXPECT_TRUE(wait_for([&] {
    quiet_from = std::chrono::steady_clock::now();
    const long before = worker_wakeups();
    std::this_thread::sleep_for(300ms);
    return before >= 0 && worker_wakeups() - before < 20;
  })) << "the close still polls the queue of a remote side that reads nothing";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(quiet_from - asked);
  std::fprintf(stderr, "  closed within %lld ms of the close\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 5000ms) << "the close waited past its bound";
}

// The stack's own report of each stream-start that reaches a sink without a group id, counted before
// any filtering of the log.
std::atomic<int> g_stream_starts{0};
void count_stream_starts(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                         GstDebugMessage* message, gpointer) {
  const gchar* text = gst_debug_message_get(message);
  if (category && std::string_view(gst_debug_category_get_name(category)) == "basesink" && text &&
      std::string_view(text).starts_with("stream-start event without group-id"))
    ++g_stream_starts;
}

TEST(PeerLoopback, DataChannelMessagesBetweenMediaPacketsSendNoNewStreamStarts) {
  ASSERT_TRUE(initialize());
  gst_debug_set_threshold_for_name("basesink", GST_LEVEL_FIXME);
  gst_debug_add_log_function(count_stream_starts, nullptr, nullptr);
  {
    LoopbackPair pair(PairOptions{VideoCodec::h264, true, "127.0.0.1:0", {"control"}});
    ASSERT_TRUE(pair.start());
    ASSERT_TRUE(pair.wait_connected());
    ASSERT_TRUE(pair.wait_channels_open());
    auto [host_ch, viewer_ch] = channel_ends(pair, "control");
    auto enc = test::VideoEncoder::h264(320, 240, 30, 500);
    test::OpusEncoder opus;
    // Each sink sees its stream start once; wait for those before counting.
    std::this_thread::sleep_for(300ms);
    g_stream_starts = 0;
    // A session's traffic: picture, sound and, between them, cursor reports and pings.
    for (std::uint32_t i = 0; i < 40; ++i) {
      auto f = enc->encode(i, i == 0);
      if (!f.data.empty()) {
        EXPECT_TRUE(pair.host->write_video(f.data, 33ms, f.keyframe));
      }
      EXPECT_TRUE(pair.host->write_audio(opus.encode_20ms()));
      EXPECT_TRUE(host_ch->send_text(R"({"t":"cursor","x":0.5,"y":0.5})"));
      EXPECT_TRUE(viewer_ch->send_text(R"({"t":"ping"})"));
      std::this_thread::sleep_for(25ms);
    }
    std::this_thread::sleep_for(200ms);
    // The DTLS-SRTP encoders' funnels sent one per switch between media and data packets: about 80.
    EXPECT_LE(g_stream_starts.load(), 2);
  }
  gst_debug_remove_log_function(count_stream_starts);
  gst_debug_set_threshold_for_name("basesink", GST_LEVEL_WARNING);
}

TEST(Runtime, StackLogReachesTheCallersFunction) {
  std::mutex mu;
  std::vector<std::string> targets;
  set_log_function([&](LogLevel, std::string_view target, std::string_view) {
    std::lock_guard lock(mu);
    targets.emplace_back(target);
  }, LogLevel::warn);
  test::SerialExecutor exec;
  auto peer = Peer::create({}, {}, exec.executor());
  ASSERT_TRUE(peer);
  // A candidate for a section the stack has no description for makes it warn.
  std::promise<Status> done;
  (*peer)->set_remote_description(SdpType::answer, "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n",
                                  [&](Status st) { done.set_value(std::move(st)); });
  done.get_future().wait();
  std::promise<void> closed;
  (*peer)->close([&] { closed.set_value(); });
  closed.get_future().wait();
  set_log_function({}, LogLevel::warn);
  std::lock_guard lock(mu);
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets)
    EXPECT_TRUE(t.starts_with("gst::") || t.starts_with("webrtc::") || t.starts_with("nice::")) << t;
}

}  // namespace
}  // namespace zelk::rtc
