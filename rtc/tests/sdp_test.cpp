#include "sdp.hpp"

#include <set>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "stream_choice.hpp"

namespace zelk::rtc {
namespace {

std::vector<SentSection> sections_of(const std::string& sections) {
  const std::string text = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + sections;
  GstSDPMessage* sdp = nullptr;
  EXPECT_EQ(gst_sdp_message_new_from_text(text.c_str(), &sdp), GST_SDP_OK);
  auto out = sent_sections(sdp);
  gst_sdp_message_free(sdp);
  return out;
}

const std::string kVideo =
    "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\na=rtpmap:102 H264/90000\r\na=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n";
const std::string kAudio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 OPUS/48000/2\r\n";

TEST(SentSections, TypesStreamsAndGroups) {
  using Types = std::set<std::uint8_t>;
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* what;
    std::string sections;
    Types media, repair;
    std::vector<std::uint32_t> streams;
    Pairs repairs;
  };
  const Case cases[] = {
      {"a stream and its repairs", kVideo + "a=ssrc-group:FID 11 12\r\na=ssrc:11 cname:a\r\na=ssrc:12 cname:a\r\n",
       {102}, {103}, {11, 12}, {{11, 12}}},
      {"repairs told by apt= alone, and by rtx alone",
       "m=video 9 UDP/TLS/RTP/SAVPF 45 46 102 103\r\na=rtpmap:45 AV1/90000\r\na=fmtp:46 apt=45;rtx-time=3000\r\n"
       "a=rtpmap:103 RTX/90000\r\n",
       {45, 102}, {46, 103}, {}, {}},
      {"forward error correction under a stream of its own is no media",
       "m=video 9 UDP/TLS/RTP/SAVPF 102 110\r\na=rtpmap:110 flexfec-03/90000\r\n", {102}, {}, {}, {}},
      {"every stream once, in order, groups of any kind",
       kVideo + "a=ssrc:31 cname:a\r\na=ssrc:31 msid:a b\r\na=ssrc-group:SIM 33 32 31\r\na=ssrc-group:FID 1 2\r\n"
                "a=ssrc-group:FID 3 4\r\n",
       {102}, {103}, {31, 33, 32, 1, 2, 3, 4}, {{1, 2}, {3, 4}}},
      {"numbers past 32 bits, not numbers, a group of one",
       kVideo + "a=ssrc:4294967296 cname:a\r\na=ssrc:x1 cname:a\r\na=ssrc-group:FID 7\r\na=ssrc:4294967295 cname:a\r\n",
       {102}, {103}, {7, 4294967295u}, {}},
      {"a section its side only receives on takes nothing", kVideo + "a=recvonly\r\na=ssrc:11 cname:a\r\n", {}, {}, {}, {}},
      {"nor one inactive", kVideo + "a=inactive\r\na=ssrc:11 cname:a\r\n", {}, {}, {}, {}},
      {"nor one refused", "m=video 0 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\na=ssrc:11 cname:a\r\n", {}, {},
       {}, {}},
      {"a sending section", kVideo + "a=sendonly\r\na=ssrc:11 cname:a\r\n", {102}, {103}, {11}, {}},
  };
  for (const auto& c : cases) {
    const auto sections = sections_of(c.sections);
    ASSERT_EQ(sections.size(), 1u) << c.what;
    EXPECT_EQ(sections[0].media, "video") << c.what;
    EXPECT_EQ(sections[0].media_types, c.media) << c.what;
    EXPECT_EQ(sections[0].repair_types, c.repair) << c.what;
    EXPECT_EQ(sections[0].streams, c.streams) << c.what;
    EXPECT_EQ(sections[0].repairs, c.repairs) << c.what;
  }
}

// Packets in the order they come, each with whether it passes: the streams taken are the sender's own,
// however its description lays them out, and no more than the bound.
TEST(StreamChoice, TakesTheSendersStreams) {
  struct Packet {
    std::uint32_t ssrc;
    std::uint8_t pt;
    bool passes;
  };
  struct Case {
    const char* what;
    std::string sections;
    std::vector<Packet> packets;
  };
  std::vector<Packet> churn{{7, 102, true}};
  for (std::uint32_t s = 100; s < 300; ++s) churn.push_back({s, static_cast<std::uint8_t>(s % 2 ? 102 : 103), s == 100});
  churn.push_back({7, 102, true});
  const Case cases[] = {
      {"no stream named: the first of each type, by section", kVideo + kAudio,
       {{7, 102, true}, {8, 102, false}, {9, 103, true}, {10, 103, false}, {11, 111, true}, {12, 111, false},
        {7, 102, true}, {13, 96, false}}},
      {"the repair stream named first, no group", kVideo + "a=ssrc:12 cname:a\r\na=ssrc:11 cname:a\r\n",
       {{11, 102, true}, {12, 103, true}, {13, 102, false}, {11, 102, true}}},
      {"the repair stream comes first", kVideo + "a=ssrc:12 cname:a\r\na=ssrc:11 cname:a\r\n",
       {{12, 103, true}, {11, 102, true}}},
      {"the sender's stream after four others, in groups",
       kVideo + "a=ssrc-group:FID 1 2\r\na=ssrc-group:FID 3 4\r\na=ssrc-group:FID 11 12\r\na=ssrc:1 cname:a\r\n"
                "a=ssrc:2 cname:a\r\na=ssrc:3 cname:a\r\na=ssrc:4 cname:a\r\na=ssrc:11 cname:a\r\na=ssrc:12 cname:a\r\n",
       {{11, 102, true}, {12, 103, true}, {1, 102, false}, {2, 103, false}, {3, 102, false}}},
      {"the sender's stream after four others, no group",
       kVideo + "a=ssrc:1 cname:a\r\na=ssrc:2 cname:a\r\na=ssrc:3 cname:a\r\na=ssrc:4 cname:a\r\na=ssrc:11 cname:a\r\n",
       {{11, 102, true}, {1, 102, false}}},
      {"a group's repair stream is taken with its stream, and tells the two apart whatever the types",
       kVideo + "a=ssrc-group:FID 11 12\r\n",
       {{12, 102, false}, {11, 103, false}, {11, 102, true}, {12, 103, true}}},
      {"a group's stream is taken with its repair stream", kVideo + "a=ssrc-group:FID 11 12\r\n",
       {{12, 103, true}, {11, 102, true}, {13, 102, false}}},
      {"a stream named for another section takes none of this one's types",
       kVideo + "a=ssrc:11 cname:a\r\n" + kAudio + "a=ssrc:21 cname:a\r\n",
       {{21, 102, false}, {11, 111, false}, {21, 111, true}, {11, 102, true}}},
      {"new streams by the hundred: one a type", kVideo, churn},
      {"four in all, whatever the sections", kVideo + kVideo + kAudio,
       {{1, 102, true}, {2, 103, true}, {3, 102, true}, {4, 103, true}, {5, 111, false}}},
  };
  for (const auto& c : cases) {
    StreamChoice choice;
    choice.plan(sections_of(c.sections));
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      const Packet& p = c.packets[i];
      EXPECT_EQ(choice.judge(p.ssrc, p.pt).pass, p.passes) << c.what << ": packet " << i << " of " << p.ssrc;
      EXPECT_EQ(choice.takes(p.ssrc), p.passes) << c.what << ": packet " << i << " of " << p.ssrc;
    }
  }
}

// Nothing is taken before a description is planned; what a section is for follows its stream.
TEST(StreamChoice, PlannedOnlyAndMediaOf) {
  StreamChoice choice;
  EXPECT_FALSE(choice.judge(11, 102).pass);
  choice.plan(sections_of(kVideo + "a=ssrc-group:FID 11 12\r\n" + kAudio));
  EXPECT_TRUE(choice.judge(11, 102).pass);
  EXPECT_TRUE(choice.judge(21, 111).pass);
  EXPECT_EQ(choice.media_of(11), "video");
  EXPECT_EQ(choice.media_of(12), "video");
  EXPECT_EQ(choice.media_of(21), "audio");
  EXPECT_EQ(choice.media_of(22), "");
}

// A stream the section does not name, under its media type, while none that it names has come: said once,
// counted while none has come.
TEST(StreamChoice, UnnamedStreamIsSaid) {
  StreamChoice choice;
  choice.plan(sections_of(kVideo + "a=ssrc:11 cname:a\r\n" + kAudio + "a=ssrc:21 cname:a\r\n"));
  auto first = choice.judge(99, 102);
  EXPECT_FALSE(first.pass);
  ASSERT_TRUE(first.unnamed);
  EXPECT_EQ(*first.unnamed, "video stream 99 is not one the remote description names (11), and none of those has "
                            "come: its packets are dropped");
  EXPECT_FALSE(choice.judge(98, 102).unnamed);
  EXPECT_FALSE(choice.judge(97, 103).unnamed);  // a repair type: not the picture
  EXPECT_EQ(choice.unnamed_packets("video"), 2u);
  EXPECT_TRUE(choice.judge(11, 102).pass);
  EXPECT_FALSE(choice.judge(96, 102).pass);
  EXPECT_EQ(choice.unnamed_packets("video"), 2u);
  EXPECT_EQ(choice.unnamed_packets("audio"), 0u);
}

}  // namespace
}  // namespace zelk::rtc
