#include "core/video.hpp"

#include <chrono>
#include <optional>

#include "core/applog.hpp"
#include "core/left_threads.hpp"
#include "zelk/cat.hpp"
#include "zelk/thread.hpp"

namespace zelk::app {

int VideoRenderer::videoWidth() const {
  std::lock_guard lock(mu_);
  return picture_ ? picture_->width : 0;
}

int VideoRenderer::videoHeight() const {
  std::lock_guard lock(mu_);
  return picture_ ? picture_->height : 0;
}

std::shared_ptr<const rtc::Picture> VideoRenderer::picture() const {
  std::lock_guard lock(mu_);
  return picture_;
}

void VideoRenderer::setSource(bool attached) {
  std::lock_guard lock(mu_);
  attached_ = attached;
  if (!attached) picture_.reset();
}

bool VideoRenderer::hasSource() const {
  std::lock_guard lock(mu_);
  return attached_;
}

void VideoRenderer::present(std::shared_ptr<const rtc::Picture> picture) {
  const int w = picture->width, h = picture->height;
  {
    std::lock_guard lock(mu_);
    if (!attached_) return;
    picture_ = std::move(picture);
  }
  emit frameReady(w, h);
}

bool BarrenRule::count(Clock::time_point now, std::uint64_t n) {
  if (n == 0) return false;
  if (barren_ == 0) since_ = now;
  barren_ += n;
  return barren_ >= kUnits && now - since_ >= kTime;
}

bool BarrenRule::finished(Clock::time_point now, bool key, bool picture, bool queued) {
  decoding_ = false;
  if (picture) {
    barren_ = 0;
    readable_ = true;
    brokenKey_.reset();
    // A picture now and then among broken key frames keeps the excuse's clock: only a stream that has
    // played for `kTime` with nothing gone wrong starts it again.
    if (!playing_) playing_ = now;
    else if (now - *playing_ >= kTime) excuseSince_.reset();
    return false;
  }
  playing_.reset();
  if (key) {
    readable_ = false;
    brokenKey_.reset();
  }
  // A unit that waits may be the key frame whose picture starts the count again.
  return count(now, 1) && !queued;
}

bool BarrenRule::dropped(Clock::time_point now, std::uint64_t n, bool queued, bool whole, bool key, bool behind) {
  playing_.reset();
  const bool excusing = !excuseSince_ || now - *excuseSince_ < kMaxExcuse;
  if (!whole && key && excusing) {
    if (!excuseSince_) excuseSince_ = now;
    brokenKey_ = now;
    return false;
  }
  if ((behind && readable_) || (excusing && brokenKey_ && now - *brokenKey_ < kTime)) return false;
  return count(now, n) && !decoding_ && !queued;
}

VideoDecodeThread::VideoDecodeThread(VideoRenderer* renderer, Events events)
    : renderer_(renderer), events_(std::move(events)), thread_(start_thread("zelk-decode", [this] { run(); })) {}

VideoDecodeThread::~VideoDecodeThread() { stop(); }

void VideoDecodeThread::push(rtc::EncodedUnit unit) {
  bool overflow = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    ++stats_.frames_received;
    if (refused_) {
      ++stats_.counters.frames_dropped;
      return;
    }
    if (!unit.whole) {
      // Packets of it were lost on the way: its picture would miss what they held, and the units that
      // follow refer to it. The sender is asked for a fresh start.
      ++stats_.counters.frames_dropped;
      waitingForKey_ = overflow = true;
      behind_ = false;
      droppedWaiting(1, false, unit.keyframe);
    } else if (unit.keyframe) {
      // Everything still waiting depends on an older key frame; the new one makes it worthless.
      stats_.counters.frames_dropped += queue_.size();
      queue_.clear();
      queuedBytes_ = 0;
      waitingForKey_ = behind_ = false;
    } else if (waitingForKey_) {
      // A unit dropped while waiting asks again, as one dropped at the overflow did (the request before
      // may have been lost); the peer keeps the pace of the requests.
      ++stats_.counters.frames_dropped;
      droppedWaiting(1, true, false, behind_);
      overflow = true;
    } else if (queue_.size() >= kMaxQueuedUnits || queuedBytes_ + unit.data.size() > kMaxQueuedBytes) {
      // The decoder has fallen behind (or the sender floods it): what waits would be shown late if at
      // all, and this unit depends on it. Start again from a fresh key frame.
      const std::uint64_t n = queue_.size() + 1;
      stats_.counters.frames_dropped += n;
      queue_.clear();
      queuedBytes_ = 0;
      waitingForKey_ = overflow = behind_ = true;
      droppedWaiting(n, true, false, true);
    }
    if (!overflow) {
      queuedBytes_ += unit.data.size();
      queue_.push_back(std::move(unit));
    }
  }
  if (overflow) notifyKeyframeNeeded();
  // Wakes the decoding thread for the unit, or to refuse a stream the units dropped here made unreadable.
  cv_.notify_one();
}

void VideoDecodeThread::lost(bool whole, bool key) {
  bool unreadable = false, ask = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || refused_) return;
    // What follows a unit lost on the way refers to it.
    if (!whole) {
      waitingForKey_ = true;
      behind_ = false;
    }
    droppedWaiting(1, whole, key);
    unreadable = unreadable_;
    const auto now = std::chrono::steady_clock::now();
    if (now - lostAsked_ >= kLostAskGap) {
      lostAsked_ = now;
      ask = true;
    }
  }
  // The depayloader that dropped it waits for a key frame and asked for one once, at the gap; that request
  // or its answer may be lost on the way as well, so each unit it drops asks again, as one dropped here
  // does (the peer keeps the pace of the requests). Left to its one request, a viewer at 10 % loss waited
  // 5 s for a key frame that was never sent, and ended the stream as unreadable.
  if (ask) notifyKeyframeNeeded();
  if (unreadable) cv_.notify_one();
}

void VideoDecodeThread::droppedWaiting(std::uint64_t n, bool whole, bool key, bool behind) {
  // The decoding thread refuses the stream; it waits for nothing but this and units.
  if (barren_.dropped(std::chrono::steady_clock::now(), n, !queue_.empty(), whole, key, behind)) unreadable_ = true;
}

void VideoDecodeThread::requestStop() {
  {
    std::lock_guard events(eventsMu_);
    stopped_ = true;
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
    queuedBytes_ = 0;
  }
  cv_.notify_one();
  std::lock_guard out(outMu_);
  renderer_ = nullptr;
}

void VideoDecodeThread::stop() {
  requestStop();
  if (thread_.joinable()) thread_.join();
}

void VideoDecodeThread::retire(std::unique_ptr<VideoDecodeThread> thread) {
  if (!thread) return;
  thread->requestStop();
  std::shared_ptr<VideoDecodeThread> left(std::move(thread));
  LeftThreads::instance().keep([left]() { left->stop(); });
}

void VideoDecodeThread::present(std::shared_ptr<const rtc::Picture> picture) {
  std::lock_guard out(outMu_);
  if (renderer_) renderer_->present(std::move(picture));
}

void VideoDecodeThread::notifyKeyframeNeeded() {
  std::lock_guard events(eventsMu_);
  if (!stopped_ && events_.keyframe_needed) events_.keyframe_needed();
}

VideoDecodeThread::Stats VideoDecodeThread::stats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.queued_units = queue_.size();
  s.queued_bytes = queuedBytes_;
  return s;
}

std::vector<std::uint32_t> VideoDecodeThread::takeDecodeTimes() {
  std::lock_guard lock(mu_);
  return std::exchange(times_, {});
}

namespace {
// Nobody may be collecting the times; this bounds what they cost then.
constexpr std::size_t kMaxTimes = 100000;
}  // namespace

void VideoDecodeThread::run() {
  std::unique_ptr<rtc::VideoDecoder> decoder;
  rtc::VideoCodec codec = rtc::VideoCodec::h264;
  auto refuse = [&](const Error& e) {
    AppLog::i(QStringLiteral("görüntü reddedildi: ") + QString::fromStdString(e.chain()));
    {
      std::lock_guard lock(mu_);
      refused_ = true;
      stats_.counters.frames_dropped += queue_.size();
      queue_.clear();
      queuedBytes_ = 0;
    }
    decoder.reset();  // nothing more is decoded; free what it holds
    std::lock_guard events(eventsMu_);
    if (!stopped_ && events_.refused) events_.refused(e);
  };
  // The stream judged unreadable: the units counted and the time they span.
  auto nothingDecoded = [&](std::chrono::steady_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(barren_.span(now)).count();
    return Error(std::string(kNothingDecoded), {cat(barren_.units(), " units in ", ms, " ms without a picture")});
  };
  for (;;) {
    rtc::EncodedUnit unit;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty() || (unreadable_ && !refused_); });
      if (stopping_) return;
      if (unreadable_ && !refused_) {
        const Error e = nothingDecoded(std::chrono::steady_clock::now());
        lock.unlock();
        refuse(e);
        continue;
      }
      unit = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= unit.data.size();
      if (refused_) continue;
      barren_.started();
    }
    if (!decoder || codec != unit.codec) {
      auto made = rtc::VideoDecoder::create(unit.codec, kPictureBudget);
      if (!made) {
        AppLog::i(QStringLiteral("kod çözücü açılamadı: ") + QString::fromStdString(made.error().chain()));
        std::lock_guard lock(mu_);
        if (barren_.finished(std::chrono::steady_clock::now(), unit.keyframe, false, !queue_.empty())) unreadable_ = true;
        continue;
      }
      decoder = std::move(*made);
      codec = unit.codec;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto pic = decoder->decode(unit);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    if (!pic && rtc::is_over_limits(pic.error())) {
      {
        std::lock_guard lock(mu_);
        ++stats_.counters.frames_dropped;
      }
      refuse(pic.error());
      continue;
    }
    std::optional<Error> unreadable;
    {
      std::lock_guard lock(mu_);
      // The requests have had their time: a sender that answers them would have been read by now.
      const auto now = std::chrono::steady_clock::now();
      if (barren_.finished(now, unit.keyframe, pic && *pic, !queue_.empty())) unreadable = nothingDecoded(now);
      stats_.decoder = decoder->name();
      if (!pic) {
        ++stats_.counters.frames_dropped;
      } else if (*pic) {
        ++stats_.counters.frames_decoded;
        if (unit.keyframe) ++stats_.counters.key_frames_decoded;
        stats_.counters.frame_width = (*pic)->width;
        stats_.counters.frame_height = (*pic)->height;
        if (times_.size() < kMaxTimes) times_.push_back(static_cast<std::uint32_t>(us.count()));
      }
    }
    // What follows a unit the codec could not decode refers to what it lost: the sender is asked for a
    // fresh start (the session spaces the requests out).
    if (!pic) notifyKeyframeNeeded();
    if (unreadable) {
      refuse(*unreadable);
      continue;
    }
    if (pic && *pic) present(std::make_shared<const rtc::Picture>(std::move(**pic)));
  }
}

}  // namespace zelk::app
