#pragma once
// The H.264 receive chain: GStreamer's depayloader into whole access units, with a bound on what one
// unit may hold. The depayloader itself keeps gathering a fragmented NAL unit or an access unit for as
// long as its end does not come, so a sender that never ends one would grow the viewer without end.
#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <deque>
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
// It also follows the access units that enter the depayloader (a unit begins at a new timestamp or after
// a packet with the marker bit) and whether each arrived whole: a unit is broken when a sequence number
// is missing among its packets, or just before them (the lost packets may have been its first), or just
// after them when it had no marker (they may have been its last). The depayloader waits for a key frame
// (at the start and after a gap) and drops the rest unseen, so the receiver would not know that video came
// and none of it could be used: each unit from which nothing came out is told, with whether it was whole.
// A unit that does come out is told broken or not by `unit_delivered`. Each unit told lost says too
// whether its packets carried the start of a key frame (a parameter set or an IDR slice).
//
// A packet of a kind a sender in packetization mode 1 never sends (STAP-B, MTAP, FU-B, the undefined
// types) is a bad packet: the depayloader fails on some of them with an error that would end the
// session. It is dropped here and a key frame asked for; its unit comes to nothing and is told lost.
class UnitBound {
 public:
  enum class Verdict { pass, drop, drop_and_request_keyframe };
  explicit UnitBound(std::function<void(bool whole, bool keyframe)> on_lost = {}) : on_lost_(std::move(on_lost)) {}
  Verdict packet(std::span<const std::uint8_t> rtp);
  // An access unit left the depayloader: what it gathered is gone. True when packets of it were lost.
  bool unit_delivered();

 private:
  struct Unit {
    bool broken = false;
    bool delivered = false;
    bool keyframe = false;
  };
  std::function<void(bool, bool)> on_lost_;
  std::size_t pending_ = 0;  // payload bytes given to the depayloader since it last handed out a unit
  bool dropping_ = false;
  std::uint32_t dropped_ts_ = 0;
  // The units that entered and may still come out: the one entering, and the one before it (which the
  // depayloader may hand out at the first packet of the next). At most two.
  std::deque<Unit> units_;
  std::uint32_t unit_ts_ = 0;
  bool marker_ = false;  // the last packet ended its unit
  std::optional<std::uint16_t> last_seq_;
};

// Whether an Annex B access unit holds an IDR slice: the depayloader marks a unit with a parameter set
// as a key frame whether or not its IDR slices came.
bool has_idr_slice(std::span<const std::uint8_t> au);

// "rtph264depay ! access units ! appsink name=sink", a floating bin with a sink pad, the bound on the
// depayloader's input. The caller sets the appsink's callbacks. `on_lost` is called on the streaming
// thread for each access unit the chain dropped (see `UnitBound`); a unit it hands out with packets lost
// carries GST_BUFFER_FLAG_CORRUPTED.
Result<GstElement*> make_receive_bin(std::function<void(bool whole, bool keyframe)> on_lost = {});

}  // namespace zelk::rtc::h264
