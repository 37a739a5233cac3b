#pragma once
// The RTP header extension that tells a receiver how long it may hold frames before showing them.
// Browsers keep a jitter buffer of tens of milliseconds unless the sender asks for none, whatever the
// page's own receiver hints say; a remote desktop wants every frame shown as soon as it is decoded.
#include <gst/rtp/gstrtphdrext.h>

#include <string_view>

namespace zelk::rtc {

inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// A new extension (full reference) that writes a minimum and maximum delay of 0 with the given id.
GstRTPHeaderExtension* make_zero_playout_delay(guint id);

}  // namespace zelk::rtc
