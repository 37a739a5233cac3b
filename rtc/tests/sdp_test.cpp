#include "sdp.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace zelk::rtc {
namespace {

std::vector<std::uint32_t> streams_of(const std::string& sections) {
  const std::string text = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + sections;
  GstSDPMessage* sdp = nullptr;
  EXPECT_EQ(gst_sdp_message_new_from_text(text.c_str(), &sdp), GST_SDP_OK);
  auto out = sent_streams(sdp);
  gst_sdp_message_free(sdp);
  return out;
}

const std::string kVideo = "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n";
const std::string kAudio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";

TEST(SentStreams, AStreamAndItsRepairsEachSection) {
  struct Case {
    const char* what;
    std::string sections;
    std::vector<std::uint32_t> streams;
  };
  const Case cases[] = {
      {"a stream and its repairs, then audio",
       kVideo + "a=ssrc-group:FID 11 12\r\na=ssrc:11 cname:a\r\na=ssrc:12 cname:a\r\n" + kAudio + "a=ssrc:21 cname:a\r\n",
       {11, 12, 21}},
      {"the group names the stream, whichever line comes first",
       kVideo + "a=ssrc:12 cname:a\r\na=ssrc:11 cname:a\r\na=ssrc-group:FID 11 12\r\n", {11, 12}},
      {"no group: the first stream named", kVideo + "a=ssrc:31 cname:a\r\na=ssrc:32 cname:a\r\na=ssrc:33 cname:a\r\n", {31}},
      {"further groups and streams are left out",
       kVideo + "a=ssrc-group:FID 1 2\r\na=ssrc-group:FID 3 4\r\na=ssrc:5 cname:a\r\n", {1, 2}},
      {"a group of one", kVideo + "a=ssrc-group:FID 7\r\n", {7}},
      {"a section that names none", kVideo + kAudio + "a=ssrc:41 cname:a\r\n", {41}},
      {"numbers past 32 bits or not numbers", kVideo + "a=ssrc:4294967296 cname:a\r\n" + kAudio + "a=ssrc:x1 cname:a\r\n", {}},
      {"the largest stream number", kVideo + "a=ssrc:4294967295 cname:a\r\n", {4294967295u}},
  };
  for (const auto& c : cases) EXPECT_EQ(streams_of(c.sections), c.streams) << c.what;
}

}  // namespace
}  // namespace zelk::rtc
