// A viewer's session description as the host reads it: the DTLS fingerprint that the password proof
// binds, the data-channel message limit, and (through GStreamer's SDP parser, as the peer uses it) the
// codec and payload type to answer with, the playout-delay extension's id and the streams it sends.
#include <gst/gst.h>

#include "fuzz_support.hpp"
#include "playout_delay.hpp"
#include "sdp.hpp"
#include "zelk/auth_proof.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gst_init(nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk;
  const std::string text(fuzz::text_of(data, size));
  if (auto fingerprint = proof::sdp_fingerprint(text)) {
    FUZZ_CHECK(fingerprint->find('\n') == std::string::npos);
    (void)proof::normalize_fingerprint(*fingerprint);
  }
  (void)rtc::max_message_size(text);
  (void)rtc::sdp_attribute_value(text, "ice-ufrag");

  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || !sdp) {
    if (sdp) gst_sdp_message_free(sdp);
    return 0;
  }
  if (gst_sdp_message_medias_len(sdp) > 0) {
    for (auto [kind, encoding] : {std::pair{"video", "H264"}, std::pair{"video", "AV1"}, std::pair{"audio", "OPUS"}}) {
      rtc::CodecChoice choice = rtc::choose_codec(sdp, kind, encoding);
      if (choice.caps) {
        FUZZ_CHECK(choice.pt >= 0 && choice.pt <= 127);
        gst_caps_unref(choice.caps);
      }
    }
    for (const auto& section : rtc::sent_sections(sdp))
      for (std::uint8_t pt : section.repair_types) FUZZ_CHECK(pt <= 127 && !section.media_types.count(pt));
    const guint id = rtc::offered_extension_id(sdp, "video", rtc::kPlayoutDelayUri);
    FUZZ_CHECK(id <= 14);
  }
  gst_sdp_message_free(sdp);
  return 0;
}
