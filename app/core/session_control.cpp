// The control channel's messages: the host's answers to the proof, the picture's size and monitors, the
// ping's answer, the cursor, wake-up and Ctrl+Alt+Del results, thumbnails, and the requests the viewer
// sends on it.
#include "core/session.hpp"

#include <QtDebug>

#include "core/applog.hpp"
#include "core/audio.hpp"
#include "core/session_impl.hpp"
#include "zelk/base64.hpp"
#include "zelk/protocol.hpp"

namespace zelk::app {

using namespace session_impl;

namespace {

constexpr int kApprovalLimitMs = 45000;
constexpr int kWakeLimitMs = 5000;
constexpr int kThumbWaitMs = 1500;
constexpr int kCursorQuietMs = 400;
// Each hello earns the host one challenge; a few beyond that are tolerated, more mean a host that
// keeps the viewer deriving keys.
constexpr std::uint64_t kSpareChallenges = 3;
// Thumbnail requests the host may still answer; a request that is never answered does not leave the
// door open for unasked pictures for long.
constexpr int kMaxThumbsAsked = 2;

}  // namespace

void RemoteSession::_onControlText(const std::string& text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return;
  try {
    _onControl(*parsed);
  } catch (const std::exception& e) {
    qDebug() << "control: message dropped:" << e.what();
  }
}

void RemoteSession::_setMonitors(const Json& value) {
  if (!value.is_array()) return;
  QList<MonitorInfo> list;
  for (const Json& e : value) {
    auto m = MonitorInfo::fromJson(e);
    // A broken entry stops the handling of the whole message.
    if (!m) throw std::runtime_error("monitor entry without index, width or height");
    list.push_back(*m);
  }
  monitors_ = std::move(list);
}

void RemoteSession::_onControl(const Json& m) {
  // Messages the channel delivered before the connection ended may still be on their way here.
  if (over_) return;
  const QString t = str(m, "t");
  // A failed or closed session is not brought back by the host: only a retry (which moves it to
  // connecting first) opens a new round of the proof.
  const bool ended = state_ == SessionState::failed || state_ == SessionState::closed;
  const bool proof = t == QLatin1String("auth_challenge") || t == QLatin1String("auth_ok") ||
                     t == QLatin1String("waiting_approval") || t == QLatin1String("auth_fail");
  if (ended && proof) return;
  // Everything else but the host's end of the session is meant for a viewer that has let the host in.
  if (!proof && t != QLatin1String("closed") && !takesFromHost()) return;
  if (t == QLatin1String("auth_challenge")) {
    if (++challengesSeen_ > hellosSent_ + kSpareChallenges) {
      if (state_ != SessionState::failed && state_ != SessionState::closed)
        AppLog::i(QStringLiteral("doğrulama istekleri sınırı aştı: %1").arg(challengesSeen_));
      nextProof_.reset();
      _fail(QStringLiteral("err_failed"));
      return;
    }
    if (state_ == SessionState::connected) _leaveConnected();
    state_ = SessionState::authenticating;
    if (isText(m, "host")) hostName_ = str(m, "host");
    _notify();
    _onChallenge(m);
  } else if (t == QLatin1String("auth_ok")) {
    // The host answers a proof: before the viewer's proof for its newest challenge has gone out (no
    // challenge yet, one still being worked out, a second one after the first was answered), or a second
    // time for one proof, it has proved nothing, and the attempt fails.
    if (challengesSeen_ == 0 || std::exchange(provenChallenge_, 0) != challengesSeen_) {
      AppLog::i(QStringLiteral("kanıt gönderilmeden gelen auth_ok: bağlantı reddedildi"));
      _fail(QStringLiteral("err_failed"));
      return;
    }
    connectTimer_.stop();
    waitingApproval_ = false;
    state_ = SessionState::connected;
    error_.reset();
    _resumeMedia();
    if (isText(m, "host")) hostName_ = str(m, "host");
    if (auto mon = m.find("monitors"); mon != m.end()) _setMonitors(*mon);
    if (auto wol = m.find("wol"); wol != m.end() && wol->is_array()) {
      hostAdapters_.clear();
      for (const Json& a : *wol) {
        if (!a.is_object() || !isText(a, "mac")) continue;
        hostAdapters_.push_back({{QStringLiteral("mac"), str(a, "mac")},
                                 {QStringLiteral("ip"), str(a, "ip")},
                                 {QStringLiteral("bcast"), str(a, "bcast")}});
      }
    }
    setQuality(quality_);
    _sendControl(protocol::to_json(protocol::control::Audio{audioOn_}));
    _startStats();
    _startThumbs();
    _notify();
  } else if (t == QLatin1String("waiting_approval")) {
    waitingApproval_ = true;
    connectTimer_.disconnect(this);
    connect(&connectTimer_, &QTimer::timeout, this, [this] {
      if (state_ != SessionState::connected) _fail(QStringLiteral("err_rejected"));
    });
    connectTimer_.start(kApprovalLimitMs);
    _notify();
  } else if (t == QLatin1String("auth_fail")) {
    const std::int64_t retry = number(m, "retry_after").value_or(0);
    waitingApproval_ = false;
    if (state_ == SessionState::connected) _leaveConnected();
    state_ = SessionState::failed;
    if (str(m, "reason") == QLatin1String("rejected")) error_ = QStringLiteral("err_rejected");
    else error_ = retry < 2 ? QStringLiteral("err_wrong_password") : QStringLiteral("err_wait");
    errorArgs_ = {{QStringLiteral("s"), QString::number(retry)}};
    _notify();
  } else if (t == QLatin1String("video")) {
    if (auto w = number(m, "w")) videoWidth_ = static_cast<int>(*w);
    if (auto h = number(m, "h")) videoHeight_ = static_cast<int>(*h);
    if (auto i = number(m, "monitor")) monitor_ = static_cast<int>(*i);
    if (auto mon = m.find("monitors"); mon != m.end()) _setMonitors(*mon);
    AppLog::i(QStringLiteral("görüntü: %1x%2, monitör %3, kodlayıcı %4")
                  .arg(videoWidth_)
                  .arg(videoHeight_)
                  .arg(monitor_)
                  .arg(isText(m, "encoder") ? str(m, "encoder") : QStringLiteral("?")));
    _notify();
  } else if (t == QLatin1String("closed")) {
    _fail(QStringLiteral("closed_by_host"), true);
  } else if (t == QLatin1String("pong")) {
    if (auto ts = number(m, "ts")) stats_.rttMs = nowMs() - *ts;
  } else if (t == QLatin1String("file_saved")) {
    emit events(SessionEvent{QStringLiteral("file_sent"), {{QStringLiteral("name"), str(m, "name")}}});
  } else if (t == QLatin1String("file_failed")) {
    emit events(SessionEvent{QStringLiteral("file_failed"), {{QStringLiteral("reason"), str(m, "reason")}}});
  } else if (t == QLatin1String("cursor")) {
    auto x = m.find("x"), y = m.find("y");
    if (x != m.end() && y != m.end() && x->is_number() && y->is_number() && nowMs() - lastPointerMs_ > kCursorQuietMs &&
        onCursor)
      onCursor(x->get<double>(), y->get<double>());
  } else if (t == QLatin1String("wol_result")) {
    if (auto wake = std::exchange(pendingWake_, nullptr)) {
      auto ok = m.find("ok");
      wake(ok != m.end() && ok->is_boolean() && ok->get<bool>());
    }
  } else if (t == QLatin1String("sas_result")) {
    auto ok = m.find("ok");
    if (!(ok != m.end() && ok->is_boolean() && ok->get<bool>()))
      emit events(SessionEvent{QStringLiteral("sas_unavailable"), {}});
  } else if (t == QLatin1String("thumb")) {
    // Only answers to the session's own requests, one picture per request; others are not decoded.
    if (thumbsAsked_ == 0) return;
    --thumbsAsked_;
    if (isText(m, "jpg") && onThumb) {
      if (auto jpg = base64::decode(*json::string_member(m, "jpg"))) {
        try {
          onThumb(qbytes(*jpg));
        } catch (...) {
        }
      }
    }
    _completeThumb();
  }
}

void RemoteSession::setQuality(Quality quality) {
  quality_ = quality;
  const auto p = QualityParams::params(quality);
  _sendControl(protocol::to_json(protocol::control::Quality{static_cast<std::uint64_t>(p.maxWidth), static_cast<std::uint64_t>(p.fps),
                                                           static_cast<std::uint64_t>(p.bitrate)}));
}

void RemoteSession::setMonitor(int index) { _sendControl({{"t", "monitor"}, {"index", index}}); }

void RemoteSession::setAudio(bool on) {
  audioOn_ = on;
  if (audio_ && audioTrack_) audio_->setEnabled(on);
  _sendControl(protocol::to_json(protocol::control::Audio{on}));
  _notify();
}

void RemoteSession::requestKeyframe() {
  // The peer keeps one pace for every key-frame request of this viewer, those its receive chain sends
  // on its own included: a request within that pace is dropped, its answer is still coming. One that goes
  // out is the RTCP request, as WebRTC viewers ask (every WebRTC sender answers that one), with the
  // control message beside it.
  if (!peer_ || !peer_->request_keyframe()) return;
  _sendControl(protocol::to_json(protocol::control::KeyFrame{}));
}

void RemoteSession::ctrlAltDel() { _sendControl(protocol::to_json(protocol::control::Sas{})); }

void RemoteSession::wake(const QString& mac, const std::optional<QString>& bcast, std::function<void(bool)> done) {
  if (state_ != SessionState::connected) {
    done(false);
    return;
  }
  if (auto older = std::exchange(pendingWake_, nullptr)) older(false);
  // The slot knows its own request: a timer of an older request must not complete a newer one.
  auto token = std::make_shared<int>(0);
  pendingWake_ = [token, done = std::move(done)](bool ok) { done(ok); };
  std::weak_ptr<int> weak = token;
  _sendControl(protocol::to_json(protocol::control::Wol{
      mac.toStdString(), bcast ? std::optional(bcast->toStdString()) : std::nullopt}));
  QTimer::singleShot(kWakeLimitMs, this, [this, weak] {
    if (weak.expired() || !pendingWake_) return;
    std::exchange(pendingWake_, nullptr)(false);
  });
}

void RemoteSession::_leaveConnected() {
  _holdMedia();
  thumbsAsked_ = 0;
  // Whoever waits for a picture (a closing tab) goes on now: none will be taken for it.
  _completeThumb();
  if (auto wake = std::exchange(pendingWake_, nullptr)) wake(false);
  clipHeld_.reset();
  clipTimer_.stop();
}

void RemoteSession::_completeThumb() {
  auto waiting = std::exchange(pendingThumb_, {});
  for (auto& done : waiting) done();
}

void RemoteSession::captureThumb(std::function<void()> done) {
  if (state_ != SessionState::connected) {
    done();
    return;
  }
  const bool first = pendingThumb_.empty();
  // One completion per caller, called once: by the answer or by this caller's own time limit.
  auto once = std::make_shared<std::function<void()>>(std::move(done));
  auto fire = [once] {
    if (auto f = std::exchange(*once, nullptr)) f();
  };
  pendingThumb_.push_back(fire);
  if (first) _askThumb();
  QTimer::singleShot(kThumbWaitMs, this, fire);
}

void RemoteSession::_askThumb() {
  // Counted even when it could not go out: a closed channel brings no answer either.
  _sendControl(protocol::to_json(protocol::control::Thumb{}));
  thumbsAsked_ = std::min(thumbsAsked_ + 1, kMaxThumbsAsked);
}

void RemoteSession::_startThumbs() {
  thumbTimer_.stop();
  thumbFirstTimer_.start(4000);
  thumbTimer_.start(30000);
}

}  // namespace zelk::app
