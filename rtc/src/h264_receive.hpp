#pragma once
// The H.264 receive chain: GStreamer's depayloader into whole access units, with a bound on what one
// unit may hold. The depayloader itself keeps gathering a fragmented NAL unit or an access unit for as
// long as its end does not come, so a sender that never ends one would grow the viewer without end.
#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zelk/error.hpp"
#include "zelk/rtc/peer.hpp"

namespace zelk::rtc::h264 {

// RTP payload bytes one access unit may gather before it is cut off; far above any real picture.
inline constexpr std::size_t kMaxUnitBytes = kMaxReceivedUnitBytes;

// Judges the RTP packets that enter the depayloader. Past the bound, packets are dropped until a new
// unit starts (a new timestamp whose packet begins a NAL unit); the gap this leaves makes the
// depayloader throw away what it gathered and wait for a key frame, which is asked for.
class UnitBound {
 public:
  enum class Verdict { pass, drop, drop_and_request_keyframe };
  Verdict packet(std::span<const std::uint8_t> rtp);
  // An access unit left the depayloader: what it gathered is gone.
  void unit_delivered() { pending_ = 0; }

 private:
  std::size_t pending_ = 0;  // payload bytes given to the depayloader since it last handed out a unit
  bool dropping_ = false;
  std::uint32_t dropped_ts_ = 0;
};

// "rtph264depay ! access units ! appsink name=sink", a floating bin with a sink pad, the bound on the
// depayloader's input. The caller sets the appsink's callbacks.
Result<GstElement*> make_receive_bin();

}  // namespace zelk::rtc::h264
