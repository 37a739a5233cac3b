#pragma once
// What the peer reads out of session descriptions: the codec to answer with, the playout-delay
// extension's id, single attribute values. Kept apart from the peer so they can be exercised on their
// own with any text a remote side sends.
#include <gst/sdp/sdp.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::rtc {

// The value of the first "a=<name>:" attribute anywhere in `sdp`, up to the end of its line; "" when
// there is none.
std::string sdp_attribute_value(const std::string& sdp, std::string_view name);

// The remote side's "max-message-size" for data channel messages: 0 in the text means any size
// (UINT64_MAX here); nothing when the attribute is absent or not a plain decimal number.
std::optional<std::uint64_t> max_message_size(const std::string& sdp);

// The fmtp parameter text of one payload type in a media section ("" when there is none).
std::string fmtp_of(const GstSDPMedia* m, int pt);
// The value of `key` in an fmtp parameter text ("a=b;c=d"); "" when absent.
std::string fmtp_param(const std::string& fmtp, std::string_view key);

// What one media section of a remote description says its side sends: the payload types of the media
// and of its repair stream (a=rtpmap rtx, a=fmtp apt=), every stream (SSRC) its a=ssrc and
// a=ssrc-group lines name, and the pairs of a stream and its repair stream its FID groups name.
struct SentSection {
  std::string media;  // "video", "audio"
  std::set<std::uint8_t> media_types, repair_types;
  std::vector<std::uint32_t> streams;  // in the order of the lines, once each
  std::vector<std::pair<std::uint32_t, std::uint32_t>> repairs;
};

// The sections of a remote description, in their order.
std::vector<SentSection> sent_sections(const GstSDPMessage* sdp);

// Gives every codec of the offer's video sections that has none a repair payload type ("a=rtpmap:<n>
// rtx/<rate>", "a=fmtp:<n> apt=<codec>"), from the dynamic types the section does not use: the stack
// names one only for the first codec of a section, so the second (AV1) could not be repaired.
void add_missing_rtx(GstSDPMessage* offer);

struct CodecChoice {
  GstCaps* caps = nullptr;  // owned
  int pt = -1;
};

// The id that the first media section of `kind` gives the header extension `uri`; 0 when it offers none
// (or an id a one-byte header cannot carry).
guint offered_extension_id(const GstSDPMessage* sdp, const char* kind, std::string_view uri);

// The codec of the first media section of `kind` that this side can send, as caps for the transceiver's
// codec preferences (payload type and parameters as the offer gave them).
CodecChoice choose_codec(const GstSDPMessage* sdp, const char* kind, const char* encoding);

}  // namespace zelk::rtc
