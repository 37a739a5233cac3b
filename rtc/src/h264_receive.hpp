#pragma once
// The H.264 receive chain: GStreamer's depayloader into whole access units, with a bound on what one
// unit may hold. The depayloader itself keeps gathering a fragmented NAL unit or an access unit for as
// long as its end does not come, so a sender that never ends one would grow the viewer without end.
#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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
//
// It also tells of each access unit (a new timestamp whose packet begins a NAL unit) that entered the
// depayloader and from which no unit came out: the depayloader waits for a key frame (at the start and after a gap) and drops the rest
// unseen, so the receiver would not know that video came and none of it could be used. The depayloader
// hands a unit out on its marker bit, before the next timestamp begins; a sender that sets no marker bits
// has each unit handed out one packet late, which counts its first unit as lost.
class UnitBound {
 public:
  enum class Verdict { pass, drop, drop_and_request_keyframe };
  explicit UnitBound(std::function<void()> on_lost = {}) : on_lost_(std::move(on_lost)) {}
  Verdict packet(std::span<const std::uint8_t> rtp);
  // An access unit left the depayloader: what it gathered is gone.
  void unit_delivered() {
    pending_ = 0;
    delivered_ = true;
  }

 private:
  std::function<void()> on_lost_;
  std::size_t pending_ = 0;  // payload bytes given to the depayloader since it last handed out a unit
  bool dropping_ = false;
  std::uint32_t dropped_ts_ = 0;
  std::optional<std::uint32_t> unit_ts_;  // the access unit whose packets are entering
  bool delivered_ = false;                // a unit came out since it began
};

// "rtph264depay ! access units ! appsink name=sink", a floating bin with a sink pad, the bound on the
// depayloader's input. The caller sets the appsink's callbacks. `on_lost` is called on the streaming
// thread for each access unit the chain dropped (see `UnitBound`).
Result<GstElement*> make_receive_bin(std::function<void()> on_lost = {});

}  // namespace zelk::rtc::h264
