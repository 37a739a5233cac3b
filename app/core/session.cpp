// The session object itself: its state, failure, the goodbye and the release of everything it holds.
#include "core/session.hpp"

#include <chrono>
#include <mutex>
#include <vector>

#include <QEventLoop>
#include <QHostInfo>
#include <QSet>

#include "core/audio.hpp"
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
  if (state_ == SessionState::failed || state_ == SessionState::closed) return;
  state_ = closed ? SessionState::closed : SessionState::failed;
  error_ = key;
  errorArgs_.clear();
  _cancelTimers();
  // Nothing the server or a direct host sends can help an ended session; keeping the socket open would
  // only let it keep sending.
  pendingCandidates_.clear();
  _dropSocket(true);
  _notify();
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
  QPointer<RemoteSession> self(this);
  captureThumb([self, done = std::move(done)]() mutable {
    if (!self) {
      if (done) done();
      return;
    }
    self->releaseAll();
    self->_sendControl(protocol::to_json(protocol::control::Bye{}));
    if (self->target_.isId && self->sid_) self->_wsSend({{"t", "leave"}, {"sid", self->sid_->toStdString()}});
    QTimer::singleShot(100, self.data(), [self, done = std::move(done)]() mutable {
      self->_teardown(std::move(done));
    });
  });
}

void RemoteSession::_teardown(std::function<void()> done) {
  tearingDown_ = true;
  _cancelTimers();
  _dropSocket(true);
  pendingCandidates_.clear();
  nextProof_.reset();
  if (decoder_) decoder_->stop();
  if (audio_) audio_->stop();
  control_.reset();
  input_.reset();
  clipboard_.reset();
  file_.reset();
  if (pendingWake_) std::exchange(pendingWake_, nullptr)(false);
  auto peer = std::exchange(peer_, nullptr);
  if (!peer) {
    if (done) done();
    return;
  }
  // `done` runs once the stack's threads of this peer have stopped; the peer handle goes with it.
  peer->close([peer, done = std::move(done)]() mutable {
    peer.reset();
    if (done) done();
  });
}

namespace {

// Derivations of sessions that went while one ran. Each is joined once it has ended (when the next one
// is handed over) and whatever is left when the process ends, so none outlives the process (a thread
// still running through exit crashed it).
class LeftDerivations {
 public:
  void keep(WorkerThread thread) {
    std::lock_guard lock(mutex_);
    std::erase_if(threads_, [](WorkerThread& t) { return t.join_until(std::chrono::steady_clock::now()); });
    threads_.push_back(std::move(thread));
  }
  ~LeftDerivations() {
    for (WorkerThread& t : threads_) t.join_until(std::chrono::steady_clock::time_point::max());
  }

 private:
  std::mutex mutex_;
  std::vector<WorkerThread> threads_;
};

LeftDerivations& leftDerivations() {
  static LeftDerivations left;
  return left;
}

}  // namespace

void RemoteSession::dispose() {
  if (closingSessions().remove(this) && closingSessions().isEmpty() && closingWait) closingWait->quit();
  if (disposed_) return;
  disposed_ = true;
  _teardown({});
  renderer_->setSource(false);
  decoder_.reset();
  audio_.reset();
  pendingThumb_.clear();
  // A derivation cannot be cut short (one library call), and waiting for it here would hold the UI
  // thread up to a second: its thread is handed to the process, which joins it when it ends.
  if (proofThread_) leftDerivations().keep(std::move(*proofThread_));
  proofThread_.reset();
}

}  // namespace zelk::app
