#pragma once
// The received picture: a decoding thread of its own (the UI thread never decodes) and the renderer that
// holds the latest decoded picture for the session screen to draw.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <QObject>

#include "zelk/rtc/decoder.hpp"

namespace zelk::app {

// The latest picture while a source is attached. Thread-safe: the decoding thread writes, the UI reads.
class VideoRenderer : public QObject {
  Q_OBJECT
 public:
  // The width of the picture shown, 0 while none has arrived since the source was attached.
  int videoWidth() const;
  int videoHeight() const;
  std::shared_ptr<const rtc::Picture> picture() const;

  // Pictures reach the renderer only while it has a source; dropping the source forgets the picture, as
  // a video element does when its stream is taken away.
  void setSource(bool attached);
  bool hasSource() const;

  // From the decoding thread.
  void present(std::shared_ptr<const rtc::Picture> picture);

 signals:
  // Emitted on the decoding thread; connect with a queued connection to draw.
  void frameReady(int width, int height);

 private:
  mutable std::mutex mu_;
  bool attached_ = false;
  std::shared_ptr<const rtc::Picture> picture_;
};

// The message of the refusal of a stream from which nothing decodes.
inline constexpr std::string_view kNothingDecoded = "no picture decodes from the stream";

// Whether a stream is one from which nothing decodes. Counted is what shows the stream itself cannot be
// decoded: the units the decoder finished without a picture of the stream (an error, a picture it had to
// conceal, that missed parts, that refers to one that did, or none at all, or a unit whose headers it
// cannot read), the units dropped before the decoder as the viewer waits for a key frame (by a
// depayloader, for a packet it could not read, or by the decoding queue) and those with packets lost on
// the way. Once `kUnits` of them in a row came over at
// least `kTime`, the stream is unreadable. A picture of the stream starts the count again.
//
// A loss excuses only what it touched. A key frame with packets lost is the sender's answer to the
// requests, broken by the path: it and the units dropped while the viewer waits for the next one count for
// nothing, for `kTime` after it arrived, which is time enough for the next answer. A sender that answers no
// request, though, is not excused by a gap: its units count whether they lost packets or not, so junk
// with a gap in it (or in each unit) ends as junk that arrives whole does. Whether a unit carried a key
// frame is the sender's word, so the excuse lasts `kMaxExcuse` at most from the first broken key frame
// since the last picture: key frames that never arrive whole for that long are no stream either.
//
// A picture now and then does not end the excuse's time: it lasts `kMaxExcuse` from the first broken key
// frame since the stream last played for `kTime` with nothing gone wrong (no unit without a picture, none
// dropped), so one good picture among broken key frames ends as they do alone.
//
// The rule holds after the first picture as before it: a picture frozen while units keep coming that
// never decode ends the stream as one never shown does. A stream that stops (a still screen) sends
// nothing to count.
//
// A slow decoder is not an unreadable stream: a unit waiting for the decoder or being decoded counts for
// nothing until the decoder is done with it, and no stream is refused while one is, since its picture
// would start the count again. Once a picture has decoded, the units dropped while the viewer waits for
// a key frame because its own queue overflowed (`behind`), and nothing was lost since, are its own
// falling behind, not the stream's: they keep the session, and the key-frame requests go on.
class BarrenRule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kUnits = 30;
  static constexpr std::chrono::seconds kTime{5};
  static constexpr std::chrono::seconds kMaxExcuse{30};

  // The decoder took a unit.
  void started() { decoding_ = true; }
  // The decoder is done with a (whole) unit: whether it was a key frame and whether a picture of the
  // stream came out; `queued` says whether units still wait for the decoder. True when the stream is now
  // unreadable.
  bool finished(Clock::time_point now, bool key, bool picture, bool queued);
  // `n` units were dropped before the decoder while the viewer waits for a key frame, or a unit with
  // packets lost (`whole` false) was, `key` when it carried the start of a key frame; `queued` says
  // whether units still wait for the decoder; `behind`: the viewer waits since its own queue overflowed.
  // True when the stream is now unreadable.
  bool dropped(Clock::time_point now, std::uint64_t n, bool queued, bool whole = true, bool key = false,
               bool behind = false);

  // The units counted and the time they span, for the message.
  std::uint64_t units() const { return barren_; }
  Clock::duration span(Clock::time_point now) const { return barren_ ? now - since_ : Clock::duration{}; }

 private:
  bool count(Clock::time_point now, std::uint64_t n);

  bool decoding_ = false;
  bool readable_ = false;  // a picture has decoded since the last key frame that failed
  // A key frame with packets lost arrived since the last one the decoder was done with: when.
  std::optional<Clock::time_point> brokenKey_;
  // The first broken key frame since the stream last played for `kTime` (or the start): when.
  std::optional<Clock::time_point> excuseSince_;
  // The first picture since anything went wrong: when.
  std::optional<Clock::time_point> playing_;
  std::uint64_t barren_ = 0;
  Clock::time_point since_;
};

// Decodes the received video units in arrival order on its own thread and hands the pictures to the
// renderer. Units that wait while a newer key frame arrives are dropped: the key frame replaces them.
// The queue is bounded: when the decoder falls that far behind, everything waiting is dropped, later
// units up to the next key frame too, and a key frame is asked for.
//
// Every buffer a picture costs on its way to the screen is counted against the decoder's memory bound:
// the units queued here and in the depayloader, the decoder's pictures and tables, the decoded copies
// (the one being made, the renderer's latest, the one the screen converts) and the screen's converted
// image (see `kPictureBudget`). A stream whose pictures would not fit is refused.
//
// A stream from which nothing decodes ends too (`BarrenRule`, while it asks for key frames): the stream is
// refused as unreadable.
class VideoDecodeThread {
 public:
  static constexpr std::size_t kMaxQueuedUnits = 60;  // a second of video at the highest rate
  static constexpr std::size_t kMaxQueuedBytes = 32u << 20;
  // The screen's converted image has at most this many pixels (a 4K view); a larger view, or a zoom that
  // large, is drawn scaled up from it. Four bytes a pixel for the image and one and a half for the scaled
  // planes, rounded up.
  static constexpr std::uint64_t kMaxImagePixels = 3840ull * 2160;
  static constexpr rtc::PictureBudget kPictureBudget{
      .copies = 3,
      .image_bytes_per_pixel = 6,
      .image_pixels = kMaxImagePixels,
      // This queue, the unit being decoded and the one the depayloader gathers.
      .fixed_bytes = kMaxQueuedBytes + 2 * rtc::kMaxReceivedUnitBytes,
  };

  struct Events {
    // Units were dropped (the queue overflowed, on the thread that pushes) or could not be decoded (on
    // the decoding thread): what follows needs a fresh key frame.
    std::function<void()> keyframe_needed;
    // The stream declares pictures beyond the decoder's limits, in a form it does not show, or with
    // headers it cannot read, or nothing decodes from it (`kNothingDecoded`); called once, on the
    // decoding thread. Nothing more is decoded.
    std::function<void(const Error&)> refused;
  };

  explicit VideoDecodeThread(VideoRenderer* renderer, Events events = {});
  ~VideoDecodeThread();  // stops and joins

  // A unit that is not whole is dropped, and what follows it until a key frame.
  void push(rtc::EncodedUnit unit);
  // A unit of the stream was dropped before it became one (a depayloader waits for a key frame, or it
  // was malformed); `whole`: no packet of it was lost on the way; `key`: it carried the start of a key
  // frame. One that was not whole makes the viewer wait for a key frame here too. Each asks for a key
  // frame, within the peer's pace (and one in `kLostAskGap` at most).
  void lost(bool whole, bool key = false);
  void stop();
  // Stops it without waiting for a picture being decoded: from then on nothing reaches the renderer
  // and no event is raised, and the thread is joined by `LeftThreads`, so the caller's thread never waits
  // for a decode (only, at most, for a picture being handed to the renderer).
  static void retire(std::unique_ptr<VideoDecodeThread> thread);

  struct Stats {
    std::string decoder;  // "" until the first unit chose a decoder
    rtc::DecoderStats counters;
    std::uint64_t frames_received = 0;
    std::size_t queued_units = 0;
    std::size_t queued_bytes = 0;
  };
  Stats stats() const;
  // Decode times in microseconds since the last call (for the receive benchmark).
  std::vector<std::uint32_t> takeDecodeTimes();

 private:
  void run();
  // Tells the thread to end; the renderer and the events are let go at once.
  void requestStop();
  void present(std::shared_ptr<const rtc::Picture> picture);
  void notifyKeyframeNeeded();
  // Under `mu_`: `n` units were dropped while waiting for a key frame, or a unit that was not whole;
  // `behind`: the wait began at an overflow of the queue.
  void droppedWaiting(std::uint64_t n, bool whole = true, bool key = false, bool behind = false);

  // Held while a picture goes to the renderer; `requestStop` takes the renderer away under it.
  std::mutex outMu_;
  VideoRenderer* renderer_;
  // Held while an event is raised, apart from the above: the thread that pushes may raise one while a
  // picture is being handed over. No event is raised once `stopped_` is set.
  std::mutex eventsMu_;
  const Events events_;
  bool stopped_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<rtc::EncodedUnit> queue_;
  std::size_t queuedBytes_ = 0;
  bool waitingForKey_ = false;
  bool behind_ = false;  // the wait for a key frame began at an overflow, and nothing was lost since
  bool refused_ = false;
  bool stopping_ = false;
  BarrenRule barren_;
  bool unreadable_ = false;  // the rule judged the stream so while the decoder waited
  // When a unit a depayloader dropped last asked for a key frame. A path that drops thousands of units a
  // second asks no more often than this, the peer's pace being far longer, so its requests do not flood
  // the session's thread.
  static constexpr std::chrono::milliseconds kLostAskGap{100};
  std::chrono::steady_clock::time_point lostAsked_{};
  Stats stats_;
  std::vector<std::uint32_t> times_;
  std::thread thread_;
};

}  // namespace zelk::app
