// The session object itself: its state, failure, the goodbye and the release of everything it holds.
#include "core/session.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <QEventLoop>
#include <QHostInfo>
#include <QSet>

#include "core/applog.hpp"
#include "core/audio.hpp"
#include "core/left_threads.hpp"
#include "core/session_impl.hpp"
#include "core/video.hpp"
#include "zelk/protocol.hpp"
#include "zelk/thread.hpp"

namespace zelk::app {

using namespace session_impl;

QString toString(SessionState state) {
  switch (state) {
    case SessionState::connecting: return QStringLiteral("SessionState.connecting");
    case SessionState::authenticating: return QStringLiteral("SessionState.authenticating");
    case SessionState::connected: return QStringLiteral("SessionState.connected");
    case SessionState::failed: return QStringLiteral("SessionState.failed");
    case SessionState::closed: return QStringLiteral("SessionState.closed");
  }
  return {};
}

std::optional<MonitorInfo> MonitorInfo::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto index = number(v, "index"), width = number(v, "width"), height = number(v, "height");
  if (!index || !width || !height) return std::nullopt;
  if (auto n = v.find("name"); n != v.end() && !n->is_string()) return std::nullopt;
  MonitorInfo m;
  m.index = static_cast<int>(*index);
  m.width = static_cast<int>(*width);
  m.height = static_cast<int>(*height);
  auto p = v.find("primary");
  m.primary = p != v.end() && p->is_boolean() && p->get<bool>();
  return m;
}

RemoteSession::RemoteSession(QString password, Quality quality, QString serverUrl, Target target, QObject* parent)
    : QObject(parent),
      target_(std::move(target)),
      serverUrl_(std::move(serverUrl)),
      quality_(quality),
      password_(std::move(password)),
      renderer_(std::make_unique<VideoRenderer>()),
      mailbox_(new QObject, [](QObject* o) { o->deleteLater(); }) {
  qRegisterMetaType<zelk::app::SessionEvent>();
  connectTimer_.setSingleShot(true);
  thumbFirstTimer_.setSingleShot(true);
  connect(&statsTimer_, &QTimer::timeout, this, &RemoteSession::_tick);
  auto thumb = [this] {
    if (state_ == SessionState::connected) _askThumb();
  };
  connect(&thumbTimer_, &QTimer::timeout, this, thumb);
  connect(&thumbFirstTimer_, &QTimer::timeout, this, thumb);
  clipTimer_.setSingleShot(true);
  connect(&clipTimer_, &QTimer::timeout, this, [this] {
    if (auto held = std::exchange(clipHeld_, std::nullopt)) _onClipboardText(std::move(*held));
  });
  connect(&goodbyeTimer_, &QTimer::timeout, this, [this] {
    const bool answered = !control_ || control_->state() == rtc::ChannelState::closed;
    const bool gone = !peer_ || peer_->state() == rtc::PeerState::failed || peer_->state() == rtc::PeerState::closed;
    const bool late = nowMs() - goodbyeStartMs_ >= kGoodbyeLimit.count();
    if (!answered && !gone && !late) return;
    _finishGoodbye();
  });
}

RemoteSession::~RemoteSession() {
  if (!disposed_) dispose();
}

QString RemoteSession::deviceName() {
  const QString name = QHostInfo::localHostName().trimmed();
  return name == QLatin1String("localhost") ? QString() : name;
}

void RemoteSession::_notify() {
  if (!disposed_) emit changed();
}

// ---------------------------------------------------------------------------------------------------
// Failure, close, teardown

void RemoteSession::_cancelTimers() {
  connectTimer_.stop();
  statsTimer_.stop();
  thumbTimer_.stop();
  thumbFirstTimer_.stop();
  clipTimer_.stop();
  clipHeld_.reset();
}

void RemoteSession::_fail(const QString& key, bool closed) {
  const QString cause = std::exchange(failCause_, {});
  if (state_ == SessionState::failed || state_ == SessionState::closed) return;
  state_ = closed ? SessionState::closed : SessionState::failed;
  error_ = key;
  errorArgs_.clear();
  if (!closedHere_) {
    endReason_ = cause.isEmpty() ? key : key + QStringLiteral(": ") + cause;
    AppLog::i(QStringLiteral("oturum bitti: ") + endReason_);
  }
  _endConnection();
  _notify();
}

void RemoteSession::_endConnection() {
  over_ = true;
  _cancelTimers();
  // Nothing the server or a direct host sends can help an ended session; keeping the socket open would
  // only let it keep sending.
  pendingCandidates_.clear();
  _dropSocket(true);
  nextProof_.reset();
  // A peer kept for the screen's sake would go on taking what the host sends (streams it opens, threads
  // for them) until the tab goes.
  if (!goodbye_ && !tearingDown_) _goodbye(_sendControl(protocol::to_json(protocol::control::Bye{})), {});
}

void RemoteSession::_goodbye(bool byeSent, std::function<void()> then) {
  if (then) afterGoodbye_.push_back(std::move(then));
  if (goodbye_) return;
  if (!byeSent || !peer_) {
    _finishGoodbye();
    return;
  }
  goodbye_ = true;
  // The host ends the session on the bye and closes its side of the channels as it lets its connection
  // go: the control channel closing is its answer. Until then, up to the time limit (a host whose
  // connection went answers nothing), the bye is given time to get through the stack's queues: closing
  // the channels or tearing the peer down any earlier can drop what they still hold. The peer's close
  // then closes this side's channels, so a host that missed the bye still sees their end.
  goodbyeStartMs_ = nowMs();
  goodbyeTimer_.start(10);
}

void RemoteSession::_finishGoodbye() {
  goodbyeTimer_.stop();
  goodbye_ = false;
  _releasePeer();
  for (auto& then : std::exchange(afterGoodbye_, {})) then();
}

void RemoteSession::_releasePeer() {
  // The decoding thread may be deep in a large picture: it is joined elsewhere, never here on the UI thread.
  VideoDecodeThread::retire(std::move(decoder_));
  if (audio_) audio_->stop();
  control_.reset();
  input_.reset();
  clipboard_.reset();
  file_.reset();
  if (pendingWake_) std::exchange(pendingWake_, nullptr)(false);
  auto peer = std::exchange(peer_, nullptr);
  if (!peer) return;
  peerClosing_ = true;
  // The completion runs once the stack's threads of this peer have stopped; the peer handle goes with it.
  QPointer<RemoteSession> self(this);
  peer->close([peer, self]() mutable {
    peer.reset();
    if (!self) return;
    self->peerClosing_ = false;
    for (auto& done : std::exchange(self->afterPeerClosed_, {})) done();
  });
}

namespace {

// Sessions whose close has begun and that are not disposed yet, and the wait of an app that ends.
QSet<RemoteSession*>& closingSessions() {
  static QSet<RemoteSession*> sessions;
  return sessions;
}
QPointer<QEventLoop> closingWait;

}  // namespace

bool RemoteSession::finishClosing(std::chrono::milliseconds limit) {
  if (closingSessions().isEmpty()) return true;
  QEventLoop loop;
  closingWait = &loop;
  QTimer::singleShot(limit, &loop, &QEventLoop::quit);
  loop.exec();
  return closingSessions().isEmpty();
}

void RemoteSession::close(std::function<void()> done) {
  closingSessions().insert(this);
  if (!closedHere_ && state_ != SessionState::failed && state_ != SessionState::closed) {
    closedHere_ = true;
    endReason_ = QStringLiteral("closed: izleyici oturumu kapattı");
    AppLog::i(QStringLiteral("oturum bitti: ") + endReason_);
  }
  QPointer<RemoteSession> self(this);
  captureThumb([self, done = std::move(done)]() mutable {
    if (!self) {
      if (done) done();
      return;
    }
    self->releaseAll();
    const bool byeSent = self->_sendControl(protocol::to_json(protocol::control::Bye{}));
    if (self->target_.isId && self->sid_) self->_wsSend({{"t", "leave"}, {"sid", self->sid_->toStdString()}});
    self->_goodbye(byeSent, [self, done = std::move(done)]() mutable {
      if (self) self->_teardown(std::move(done));
      else if (done) done();
    });
  });
}

void RemoteSession::_teardown(std::function<void()> done) {
  tearingDown_ = true;
  over_ = true;
  _cancelTimers();
  _dropSocket(true);
  pendingCandidates_.clear();
  nextProof_.reset();
  // A goodbye still under way ends here: whoever waits for it goes on (a close then tears down too).
  if (goodbye_) _finishGoodbye();
  _releasePeer();
  if (peerClosing_) {
    if (done) afterPeerClosed_.push_back(std::move(done));
  } else if (done) {
    done();
  }
}

void RemoteSession::dispose() {
  if (closingSessions().remove(this) && closingSessions().isEmpty() && closingWait) closingWait->quit();
  if (disposed_) return;
  disposed_ = true;
  _teardown({});
  renderer_->setSource(false);
  audio_.reset();
  pendingThumb_.clear();
  // A derivation cannot be cut short (one library call), and waiting for it here would hold the UI
  // thread up to a second: its thread is joined off the UI thread, and before the app ends.
  if (proofThread_) {
    auto left = std::make_shared<WorkerThread>(std::move(*proofThread_));
    LeftThreads::instance().keep([left] { left->join_until(std::chrono::steady_clock::time_point::max()); });
  }
  proofThread_.reset();
}

}  // namespace zelk::app
