// The session's one-second tick: the ping, the link statistics and the video recovery they drive.
#include "core/session.hpp"

#include <QtDebug>

#include "core/applog.hpp"
#include "core/session_impl.hpp"
#include "core/video.hpp"
#include "zelk/protocol.hpp"
#include "zelk/rtc/decoder.hpp"

namespace zelk::app {

using namespace session_impl;

void RemoteSession::_startStats() {
  statsTimer_.stop();
  statsTimer_.start(1000);
}

void RemoteSession::_tick() {
  if (!peer_) return;
  _sendControl(protocol::to_json(protocol::control::Ping{Json(nowMs())}));
  QPointer<RemoteSession> self(this);
  peer_->get_stats([self](Result<Json> reports) {
    if (!self || !self->peer_ || !reports) return;
    try {
      self->_applyStats(std::move(*reports));
    } catch (const std::exception& e) {
      qDebug() << "statistics: tick skipped:" << e.what();  // the next tick tries again
    }
  });
}

void RemoteSession::_applyStats(Json r) {
  const std::int64_t now = nowMs();
  if (decoder_) {
    auto d = decoder_->stats();
    rtc::merge_decoder_stats(r, d.decoder, d.counters);
    // The stack does not measure a frame rate; the decoded frames over the tick stand for it.
    const auto decoded = static_cast<std::int64_t>(d.counters.frames_decoded);
    for (auto& rep : r) {
      if (!rep.is_object() || str(rep, "type") != QLatin1String("inbound-rtp") || str(rep, "kind") != QLatin1String("video"))
        continue;
      if (fpsTimeMs_ > 0 && now > fpsTimeMs_ && decoded >= fpsFrames_)
        rep["framesPerSecond"] = static_cast<double>(decoded - fpsFrames_) * 1000.0 / static_cast<double>(now - fpsTimeMs_);
    }
    fpsFrames_ = decoded;
    fpsTimeMs_ = now;
  }
  if (!applyStatsReports(stats_, rate_, r, now)) return;
  if (state_ == SessionState::connected) _recoverVideo();
  _notify();
}

void RemoteSession::_recoverVideo() {
  const bool noPicture = renderer_->videoWidth() == 0;
  auto step = recovery_.tick(noPicture, stats_.framesReceived, stats_.framesDecoded);
  if (step.keyframe) requestKeyframe();
  if (step.reattach) _attachVideo();
  if (step.log)
    AppLog::i(QStringLiteral("görüntü yok %1sn: %2 kbps, %3 fps, %4")
                  .arg(step.noVideoSeconds)
                  .arg(stats_.kbps)
                  .arg(stats_.fps)
                  .arg(stats_.diagnostics()));
}

}  // namespace zelk::app
