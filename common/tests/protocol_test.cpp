#include "zelk/protocol.hpp"

#include <gtest/gtest.h>

namespace zelk::protocol {
namespace {

Json parse(const char* text) { return Json::parse(text); }

// Every message written by one side is read back as the same message by the other.
TEST(Protocol, SignallingRoundTrips) {
  const Candidate full{"candidate:1 1 UDP 2015363327 198.51.100.7 4000 typ host", "0", 1, "ab"};
  const Candidate bare{"candidate:2 1 UDP 1 10.0.0.1 5 typ host", "", 0, std::nullopt};
  for (const Candidate& c : {full, bare}) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(read_candidate(c.to_json()), c);
    auto read = read_signal(to_json(signal::CandidateMessage{c}));
    auto* m = std::get_if<signal::CandidateMessage>(&read);
    ASSERT_TRUE(m && m->candidate);
    EXPECT_EQ(*m->candidate, c);
  }
  EXPECT_EQ(bare.to_json(), parse(R"({"candidate":"candidate:2 1 UDP 1 10.0.0.1 5 typ host","sdpMid":"",
                                      "sdpMLineIndex":0,"usernameFragment":null})"));

  auto offer = read_signal(to_json(signal::Offer{"v=0\r\n"}));
  ASSERT_TRUE(std::holds_alternative<signal::Offer>(offer));
  EXPECT_EQ(std::get<signal::Offer>(offer).sdp, "v=0\r\n");
  auto answer = read_signal(to_json(signal::Answer{"v=0 answer"}));
  ASSERT_TRUE(std::holds_alternative<signal::Answer>(answer));
  EXPECT_EQ(std::get<signal::Answer>(answer).sdp, "v=0 answer");
  for (const std::optional<std::string>& reason : {std::optional<std::string>("busy"), std::optional<std::string>()}) {
    auto bye = read_signal(to_json(signal::Bye{reason}));
    ASSERT_TRUE(std::holds_alternative<signal::Bye>(bye));
    EXPECT_EQ(std::get<signal::Bye>(bye).reason, reason);
  }

  const std::vector<IceServer> servers{{{"stun:s.example:3478"}, "", ""},
                                       {{"turn:t.example:3478?transport=udp", "turns:t.example:5349"}, "u", "p"}};
  Json list = Json::array();
  for (const auto& s : servers) list.push_back(to_json(s));
  EXPECT_EQ(read_ice_servers(&list), servers);
}

TEST(Protocol, SignallingRefusals) {
  // What the host never gives its ICE agent: the candidate is dropped, the message is not an error.
  const char* bad_candidates[] = {
      R"({"sdpMid":"0"})",  R"({"candidate":5})", R"({"candidate":"c","sdpMLineIndex":-1})",
      R"({"candidate":"c","sdpMLineIndex":1.5})", R"({"candidate":"c","sdpMLineIndex":65536})",
      R"({"candidate":"c","sdpMid":5})", R"({"candidate":"c","usernameFragment":[]})", R"({"candidate":"c","url":1})",
      R"([])", R"(["c","0",0,null,"u","extra"])", R"("candidate:1")", R"(null)",
  };
  for (const char* text : bad_candidates) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_candidate(parse(text)));
    auto m = read_signal(Json{{"type", "candidate"}, {"candidate", parse(text)}});
    ASSERT_TRUE(std::holds_alternative<signal::CandidateMessage>(m));
    EXPECT_FALSE(std::get<signal::CandidateMessage>(m).candidate);
  }
  // The array form and nulls for absent members are a viewer's right.
  auto array = read_candidate(parse(R"(["candidate:x","1",2,"uf","stun:x"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (Candidate{"candidate:x", "1", 2, "uf"}));
  EXPECT_TRUE(read_candidate(parse(R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null})")));
  EXPECT_FALSE(Candidate::from_json(parse(R"(["candidate:x"])")));  // the init form is an object

  auto offer = read_signal(parse(R"({"type":"offer","sdp":5})"));
  ASSERT_TRUE(std::holds_alternative<signal::Offer>(offer));
  EXPECT_FALSE(std::get<signal::Offer>(offer).sdp);
  for (const char* text : {R"({"type":5})", R"([1])", R"({"t":"offer"})", R"({"type":"pranswer"})"})
    EXPECT_TRUE(std::holds_alternative<signal::Other>(read_signal(parse(text)))) << text;

  // One bad entry empties the whole list.
  for (const char* text : {R"({"urls":["stun:x"]})", R"([{"urls":"stun:x"}])", R"([{"urls":["stun:x"]},{"urls":[5]}])",
                           R"([{"urls":["stun:x"],"username":1}])", R"([{"username":"u"}])", R"([5])"}) {
    Json v = parse(text);
    EXPECT_TRUE(read_ice_servers(&v).empty()) << text;
  }
  EXPECT_TRUE(read_ice_servers(nullptr).empty());
}

TEST(Protocol, CandidateAddresses) {
  const struct {
    const char* text;
    const char* address;  // nullptr: none
    bool loopback;
  } cases[] = {
      {"candidate:1 1 UDP 2122252543 127.0.0.1 5000 typ host", "127.0.0.1", true},
      {"candidate:1 1 UDP 2122252543 127.9.9.9 5000 typ host", "127.9.9.9", true},
      {"candidate:1 1 UDP 2122252543 ::1 5000 typ host", "::1", true},
      {"1 1 UDP 2122252543 127.0.0.1 5000 typ host", "127.0.0.1", true},
      {"candidate:1\t1  UDP 2122252543\t127.0.0.1 5000", "127.0.0.1", true},
      {"candidate:1 1 UDP 2122252543 ::ffff:127.0.0.1 5000 typ host", "::ffff:127.0.0.1", false},
      {"candidate:1 1 UDP 2122252543 198.51.100.1 5000 typ host", "198.51.100.1", false},
      {"candidate:1 1 UDP 2122252543 abc.local 5000 typ host", "abc.local", false},
      {"candidate:1 1 UDP", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = candidate_address(c.text);
    EXPECT_EQ(address.has_value(), c.address != nullptr);
    if (address && c.address) {
      EXPECT_EQ(*address, c.address);
    }
    EXPECT_EQ(is_loopback_candidate(c.text), c.loopback);
  }
}

TEST(Protocol, ControlRoundTrips) {
  const ControlMessage messages[] = {
      control::Auth{"cHJvb2Y=", "laptop"}, control::Auth{"", std::nullopt}, control::Ping{Json(1234)},
      control::Ping{Json(nullptr)}, control::Hello{}, control::Thumb{}, control::Audio{false}, control::Audio{true},
      control::KeyFrame{}, control::Monitor{2}, control::Monitor{std::nullopt},
      control::Quality{1920, 30, 8000}, control::Quality{std::nullopt, 60, std::nullopt},
      control::Wol{"aa:bb:cc:dd:ee:ff", "192.0.2.255"}, control::Wol{"aa:bb:cc:dd:ee:ff", std::nullopt},
      control::Sas{}, control::Bye{},
  };
  for (const ControlMessage& m : messages) {
    const Json written = to_json(m);
    SCOPED_TRACE(written.dump());
    const ControlMessage read = read_control(written);
    ASSERT_EQ(read.index(), m.index());
    EXPECT_EQ(to_json(read), written);
  }
  EXPECT_TRUE(std::holds_alternative<control::Other>(read_control(to_json(control::Other{}))));
}

TEST(Protocol, ControlValuesAsTheHostTakesThem) {
  // Only an explicit false turns the sound off.
  for (const char* text : {R"({"t":"audio"})", R"({"t":"audio","on":0})", R"({"t":"audio","on":"false"})"})
    EXPECT_TRUE(std::get<control::Audio>(read_control(parse(text))).on) << text;
  // Numbers that are not whole or do not fit are absent, not cut.
  auto q = std::get<control::Quality>(read_control(parse(R"({"t":"quality","max_width":1.5,"fps":-1,"bitrate":4294967296})")));
  EXPECT_FALSE(q.max_width);
  EXPECT_FALSE(q.fps);
  EXPECT_EQ(q.bitrate, 4294967296u);
  EXPECT_FALSE(std::get<control::Monitor>(read_control(parse(R"({"t":"monitor","index":"1"})"))).index);
  auto wol = std::get<control::Wol>(read_control(parse(R"({"t":"wol","mac":5,"bcast":5})")));
  EXPECT_EQ(wol.mac, "");
  EXPECT_FALSE(wol.bcast);
  for (const char* text : {R"({"t":"AUTH"})", R"({"t":5})", R"({})", R"([])", R"("hello")"})
    EXPECT_TRUE(std::holds_alternative<control::Other>(read_control(parse(text)))) << text;

  auto auth = read_auth(parse(R"({"t":"auth","proof":"AAEC","name":"pc"})"));
  EXPECT_EQ(auth.proof, (crypto::Bytes{0, 1, 2}));
  EXPECT_EQ(auth.name, "pc");
  for (const char* text : {R"({"t":"auth","proof":"AAE"})", R"({"t":"auth","proof":5})", R"({"t":"auth"})"}) {
    auto refused = read_auth(parse(text));
    EXPECT_TRUE(refused.proof.empty()) << text;
    EXPECT_EQ(refused.name, "") << text;
  }
}

TEST(Protocol, InputRoundTripsAndRefusals) {
  const InputEvent events[] = {
      input::MouseMove{0.25, 1},      input::MouseButton{1, true, 0.5, 0.75}, input::MouseButton{200, false, {}, {}},
      input::Wheel{-120, 2147483647}, input::Key{0x04, true},                  input::Text{"ğüş"},
      input::ReleaseAll{},
  };
  for (const InputEvent& e : events) {
    SCOPED_TRACE(to_json(e).dump());
    EXPECT_EQ(read_input(to_json(e)), e);
    EXPECT_EQ(read_input(std::string_view(json::dump(to_json(e)))), e);
  }
  const char* refused[] = {
      R"({"t":"mm","x":0.5})",          R"({"t":"mb","b":256,"down":true})", R"({"t":"mb","b":0,"down":1})",
      R"({"t":"mb","b":0,"down":true,"x":"1"})", R"({"t":"wh","dx":1.0,"dy":0})",
      R"({"t":"wh","dx":2147483648,"dy":0})", R"({"t":"key","hid":4294967296,"down":true})",
      R"({"t":"text","s":5})",          R"({"t":"scroll"})",                 R"([{"t":"mm","x":0,"y":0}])",
      R"({"t":"mm","x":0,"y":0)",
  };
  for (const char* text : refused) EXPECT_FALSE(read_input(std::string_view(text))) << text;
}

TEST(Protocol, ClipboardRoundTripAndLimit) {
  EXPECT_EQ(*clipboard_text(clipboard_message("pano ğ")), "pano ğ");
  const std::string limit(kMaxClipboardBytes, 'a');
  EXPECT_TRUE(clipboard_text(clipboard_message(limit)));
  EXPECT_FALSE(clipboard_text(clipboard_message(limit + "a")));
  EXPECT_FALSE(clipboard_text(parse(R"({"t":"html","s":"x"})")));
  EXPECT_FALSE(clipboard_text(parse(R"({"t":"text","s":5})")));
}

}  // namespace
}  // namespace zelk::protocol
