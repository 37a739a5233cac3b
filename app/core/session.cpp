#include "core/session.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <QDateTime>
#include <QEventLoop>
#include <QSet>
#include <QFile>
#include <QHostInfo>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QWebSocket>
#include <QtDebug>

#include "core/applog.hpp"
#include "core/audio.hpp"
#include "core/auth.hpp"
#include "core/file_sender.hpp"
#include "core/video.hpp"
#include "zelk/base64.hpp"
#include "zelk/protocol.hpp"
#include "zelk/rtc/decoder.hpp"
#include "zelk/thread.hpp"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;

constexpr int kConnectLimitMs = 30000;
constexpr int kApprovalLimitMs = 45000;
constexpr int kSocketReadyLimitMs = 10000;
constexpr int kWakeLimitMs = 5000;
constexpr int kThumbWaitMs = 1500;
constexpr int kCursorQuietMs = 400;
// Signalling frames carry an SDP and a few candidates; anything far larger is not a peer speaking.
constexpr qint64 kMaxSignalFrame = 256 << 10;
// An honest server or host sends a handful of frames per connection attempt (session, answer, some
// candidates); a flood is stopped before it is parsed and fails the session.
constexpr int kMaxSignalFramesPerSecond = 100;
constexpr qint64 kMaxSignalBytesPerSecond = 1 << 20;
// Remote candidates held back until the answer is applied. A candidate line is a few hundred bytes.
constexpr std::size_t kMaxQueuedCandidates = 64;
constexpr std::size_t kMaxCandidateText = 1024;
// How long a closing signalling socket may wait for the server's close frame before it is cut.
constexpr int kSocketCloseWaitMs = 2000;
// Each hello earns the host one challenge; a few beyond that are tolerated, more mean a host that
// keeps the viewer deriving keys.
constexpr std::uint64_t kSpareChallenges = 3;
// The host sends its clipboard when it changes, polling it a little more than once a second, with texts
// of at most 1,000,000 bytes (JSON escapes may make a message up to six times that). A host beyond these
// budgets has only its newest text delivered, once the second is over; larger messages are never read.
constexpr std::size_t kMaxClipboardMessage = 6'000'000 + 64;
constexpr int kMaxClipboardPerSecond = 8;
constexpr std::size_t kMaxClipboardBytesPerSecond = 8'000'000;
// Thumbnail requests the host may still answer; a request that is never answered does not leave the
// door open for unasked pictures for long.
constexpr int kMaxThumbsAsked = 2;

std::int64_t nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

QString str(const Json& o, const char* key) {
  const std::string* s = json::string_member(o, key);
  return s ? QString::fromStdString(*s) : QString();
}

bool isText(const Json& o, const char* key) { return json::string_member(o, key) != nullptr; }

std::optional<std::int64_t> number(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  const double d = it->get<double>();
  if (!std::isfinite(d) || std::fabs(d) > 9.0e15) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

QByteArray qbytes(const std::vector<std::uint8_t>& v) {
  return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}

std::vector<rtc::IceServer> iceServersFrom(const Json& list) {
  std::vector<rtc::IceServer> out;
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    if (!e.is_object()) continue;
    rtc::IceServer s;
    if (auto u = e.find("urls"); u != e.end()) {
      if (u->is_string()) s.urls.push_back(u->get<std::string>());
      else if (u->is_array())
        for (const Json& x : *u)
          if (x.is_string()) s.urls.push_back(x.get<std::string>());
    }
    if (auto p = json::string_member(e, "username")) s.username = *p;
    if (auto p = json::string_member(e, "credential")) s.credential = *p;
    if (!s.urls.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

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
// Signalling

void RemoteSession::start() {
  connect(&connectTimer_, &QTimer::timeout, this, [this] {
    if (state_ == SessionState::connecting || state_ == SessionState::authenticating) _fail(QStringLiteral("err_failed"));
  });
  connectTimer_.start(kConnectLimitMs);

  QUrl url;
  if (target_.isId) {
    url = QUrl(serverUrl_, QUrl::StrictMode);
  } else {
    url = directUrl(target_);
  }
  if (!url.isValid() || (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss")) ||
      url.host().isEmpty()) {
    qDebug() << "ws hata: geçersiz adres" << url.toString();
    _fail(_connectError());
    return;
  }

  ws_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  ws_->setMaxAllowedIncomingMessageSize(kMaxSignalFrame);
  ws_->setMaxAllowedIncomingFrameSize(kMaxSignalFrame);
#ifdef ZELK_TEST_HOOKS
  // Test builds trust the fake signalling server's throw-away CA, as the host's test builds do.
  if (const QString ca = qEnvironmentVariable("ZELK_TEST_SIGNAL_CA_FILE"); !ca.isEmpty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(ca));
    ws_->setSslConfiguration(tls);
  }
#endif
  readyTimer_.setSingleShot(true);
  connect(&readyTimer_, &QTimer::timeout, this, [this] {
    qDebug() << "ws hata: 10 sn içinde hazır olmadı";
    // A socket that becomes ready later must not bring the failed session back.
    _dropSocket(false);
    _fail(_connectError());
  });
  connect(ws_, &QWebSocket::connected, this, [this] {
    readyTimer_.stop();
    if (target_.isId) _wsSend({{"t", "connect"}, {"target", target_.target.toStdString()}});
  });
  // Every frame counts towards the limits before its message is assembled or parsed.
  connect(ws_, &QWebSocket::textFrameReceived, this,
          [this](const QString& frame, bool) { _admitSignalFrame(frame.size()); });
  connect(ws_, &QWebSocket::binaryFrameReceived, this,
          [this](const QByteArray& frame, bool) { _admitSignalFrame(frame.size()); });
  connect(ws_, &QWebSocket::textMessageReceived, this, &RemoteSession::_onWsMessage);
  connect(ws_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this](QAbstractSocket::SocketError e) {
    readyTimer_.stop();
    // The server ending the TCP connection is the end of the stream, not an error: a connected session
    // carries on over its peer connection.
    if (e == QAbstractSocket::RemoteHostClosedError && state_ == SessionState::connected) {
      _dropSocket(false);
      return;
    }
    qDebug() << "ws hata:" << (ws_ ? ws_->errorString() : QString());
    _fail(_connectError());
  });
  connect(ws_, &QWebSocket::disconnected, this, [this] {
    readyTimer_.stop();
    // The socket itself refused an oversized message: the session fails in every state.
    const bool refused = ws_ && ws_->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData;
    if (state_ != SessionState::connected || refused) _fail(_connectError());
    else _dropSocket(false);
  });
  readyTimer_.start(kSocketReadyLimitMs);
  ws_->open(url);
}

QString RemoteSession::_connectError() const {
  return target_.isId ? QStringLiteral("err_server") : QStringLiteral("err_failed");
}

bool RemoteSession::_admitSignalFrame(qint64 bytes) {
  if (!ws_) return false;
  const std::int64_t now = nowMs();
  if (now - frameWindowStartMs_ >= 1000 || now < frameWindowStartMs_) {
    frameWindowStartMs_ = now;
    framesInWindow_ = 0;
    bytesInWindow_ = 0;
  }
  ++framesInWindow_;
  bytesInWindow_ += bytes;
  if (framesInWindow_ <= kMaxSignalFramesPerSecond && bytesInWindow_ <= kMaxSignalBytesPerSecond) return true;
  AppLog::i(QStringLiteral("sinyal akışı sınırı aşıldı: %1 çerçeve, %2 bayt / sn").arg(framesInWindow_).arg(bytesInWindow_));
  // Detached at once, so nothing more of this socket is parsed; cut rather than closed politely.
  _dropSocket(false);
  _fail(_connectError());
  return false;
}

// Detaches the socket from the session at once; the socket itself goes on the next turn of the event
// loop (this may run inside one of its own signals). Gracefully: a close frame with the normal code,
// then the socket waits for the server's answer, or a moment at most.
void RemoteSession::_dropSocket(bool graceful) {
  readyTimer_.stop();
  QWebSocket* ws = std::exchange(ws_, nullptr);
  if (!ws) return;
  ws->disconnect(this);
  ws->setParent(nullptr);
  const bool polite = graceful && ws->state() == QAbstractSocket::ConnectedState;
  QTimer::singleShot(0, ws, [ws, polite] {
    if (!polite) {
      ws->abort();
      ws->deleteLater();
      return;
    }
    QObject::connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
    QTimer::singleShot(kSocketCloseWaitMs, ws, [ws] {
      ws->abort();
      ws->deleteLater();
    });
    ws->close(QWebSocketProtocol::CloseCodeNormal);
  });
}

void RemoteSession::_wsSend(const Json& object) {
  if (!ws_ || ws_->state() != QAbstractSocket::ConnectedState) return;
  ws_->sendTextMessage(QString::fromStdString(json::dump(object)));
}

void RemoteSession::_sendSig(const Json& object) {
  if (target_.isId) _wsSend({{"t", "signal"}, {"sid", sid_.value_or(QString()).toStdString()}, {"data", object}});
  else _wsSend(object);
}

void RemoteSession::_onWsMessage(const QString& frame) {
  auto parsed = json::parse_strict(frame.toStdString());
  if (!parsed || !parsed->is_object()) {
    qDebug() << "signalling: not a JSON object, dropped";
    return;
  }
  const Json& m = *parsed;
  try {
    if (!target_.isId) {
      if (str(m, "type") == QLatin1String("hello")) {
        hostName_ = str(m, "host");
        auto port = number(m, "udp_port");
        _createPeer(Json::array(), port ? std::optional<int>(static_cast<int>(*port)) : std::optional<int>(target_.port));
      } else {
        _onSignal(m);
      }
      return;
    }
    const QString t = str(m, "t");
    if (t == QLatin1String("session")) {
      sid_ = str(m, "sid");
      hostName_ = str(m, "host");
      auto ice = m.find("ice");
      _createPeer(ice != m.end() ? *ice : Json::array());
    } else if (t == QLatin1String("signal")) {
      auto data = m.find("data");
      if (sid_ && isText(m, "sid") && str(m, "sid") == *sid_ && data != m.end() && data->is_object()) _onSignal(*data);
    } else if (t == QLatin1String("peer_left")) {
      if (state_ != SessionState::connected) _fail(QStringLiteral("err_failed"));
    } else if (t == QLatin1String("error")) {
      const QString code = str(m, "code");
      if (code == QLatin1String("offline")) _fail(QStringLiteral("err_offline"));
      else if (code == QLatin1String("rate_limited")) _fail(QStringLiteral("err_rate_limited"));
      else if (code == QLatin1String("blocked")) _fail(QStringLiteral("err_blocked"));
      else _fail(QStringLiteral("err_failed"));
    }
  } catch (const std::exception& e) {
    qDebug() << "signalling: message dropped:" << e.what();
  }
}

void RemoteSession::_onSignal(const Json& data) {
  const QString type = str(data, "type");
  if (type == QLatin1String("answer")) {
    if (!peer_ || !isText(data, "sdp")) return;
    QPointer<RemoteSession> self(this);
    peer_->set_remote_description(rtc::SdpType::answer, data["sdp"].get<std::string>(), [self](Status st) {
      if (!self || !self->peer_) return;
      // An answer that does not apply is not reported by itself: the connect timer ends the attempt.
      if (!st) {
        qDebug() << "answer not applied:" << QString::fromStdString(st.error().chain());
        return;
      }
      self->answered_ = true;
      for (const auto& c : self->pendingCandidates_) (void)self->peer_->add_remote_candidate(c);
      self->pendingCandidates_.clear();
      if (!self->target_.isId) self->_addDirectHostCandidate();
    });
  } else if (type == QLatin1String("candidate")) {
    auto c = data.find("candidate");
    if (c == data.end() || !c->is_object()) return;
    rtc::Candidate cand;
    if (auto s = json::string_member(*c, "candidate")) cand.candidate = *s;
    if (auto s = json::string_member(*c, "sdpMid")) cand.sdp_mid = *s;
    if (auto i = number(*c, "sdpMLineIndex"); i && *i >= 0) cand.sdp_mline_index = static_cast<std::uint32_t>(*i);
    if (auto s = json::string_member(*c, "usernameFragment")) cand.username_fragment = *s;
    // No candidate line is this long; and an ended session has no use for any.
    if (cand.candidate.size() > kMaxCandidateText || cand.sdp_mid.size() > kMaxCandidateText ||
        cand.username_fragment.value_or("").size() > kMaxCandidateText)
      return;
    if (state_ == SessionState::failed || state_ == SessionState::closed || tearingDown_) return;
    if (peer_ && answered_) (void)peer_->add_remote_candidate(cand);
    else if (pendingCandidates_.size() < kMaxQueuedCandidates) pendingCandidates_.push_back(std::move(cand));
  } else if (type == QLatin1String("bye")) {
    if (str(data, "reason") == QLatin1String("busy")) _fail(QStringLiteral("err_busy"));
    else if (state_ == SessionState::connected) _fail(QStringLiteral("closed_by_host"), true);
    else _fail(QStringLiteral("err_failed"));
  }
}

QUrl RemoteSession::directUrl(const Target& target) {
  const QString host = target.host.contains(u':') ? u'[' + target.host + u']' : target.host;
  return QUrl(QStringLiteral("ws://") + host + u':' + QString::number(target.port) + QStringLiteral("/ws"),
              QUrl::StrictMode);
}

std::optional<std::string> RemoteSession::directHostCandidate(const Target& target, int udpPort) {
  QString host = target.host;
  if (host == QLatin1String("localhost")) host = QStringLiteral("127.0.0.1");
  static const QRegularExpression digitsAndDots(QStringLiteral("^[\\d.]+$"));
  if (!digitsAndDots.match(host).hasMatch() && !host.contains(u':')) return std::nullopt;
  return QStringLiteral("candidate:9 1 udp 2122260223 %1 %2 typ host").arg(host).arg(udpPort).toStdString();
}

void RemoteSession::_addDirectHostCandidate() {
  auto text = directHostCandidate(target_, udpPort_);
  if (!text) return;
  (void)peer_->add_remote_candidate(rtc::Candidate{std::move(*text), std::string(1, '0'), 0, std::nullopt});
}

void RemoteSession::_createPeer(const Json& iceServers, std::optional<int> udpPort) {
  if (peer_ || disposed_ || tearingDown_) return;
  udpPort_ = udpPort.value_or(Target::kDefaultPort);

  rtc::PeerConfig config;
  config.ice_servers = iceServersFrom(iceServers);
  // The viewer creates the four channels itself: an honest host opens none, so one that does fails the
  // session.
  config.remote_channels = {};
  QPointer<RemoteSession> self(this);
  rtc::PeerHandlers h;
  h.on_local_candidate = [self](rtc::Candidate c) {
    if (!self || c.candidate.empty()) return;
    self->_sendSig({{"type", "candidate"},
                    {"candidate", {{"candidate", c.candidate}, {"sdpMid", c.sdp_mid}, {"sdpMLineIndex", c.sdp_mline_index}}}});
  };
  h.on_state = [self](rtc::PeerState s) {
    if (!self || s != rtc::PeerState::failed) return;
    if (self->state_ == SessionState::connected) self->_fail(QStringLiteral("closed"), true);
    else self->_fail(QStringLiteral("err_failed"));
  };
  h.on_track = [self](rtc::MediaKind kind, rtc::VideoCodec) {
    if (!self) return;
    if (kind == rtc::MediaKind::video) {
      self->videoTrack_ = true;
      self->_attachVideo();
    } else {
      self->audioTrack_ = true;
      if (self->audio_) self->audio_->setEnabled(self->audioOn_);
    }
    self->_notify();
  };
  h.on_media = [self](rtc::EncodedUnit unit) {
    if (!self) return;
    if (unit.kind == rtc::MediaKind::video) {
      if (self->decoder_) self->decoder_->push(std::move(unit));
    } else if (self->audio_) {
      self->audio_->push(std::move(unit.data));
    }
  };
  h.on_error = [](const Error& e) { qDebug() << "webrtc:" << QString::fromStdString(e.chain()); };
  // The peer reports `failed` next, which fails the session with the connection error.
  h.on_certificate_refused = [](const Error& e) {
    AppLog::i(QStringLiteral("DTLS sertifikası parmak iziyle eşleşmiyor, bağlantı reddedildi: ") +
              QString::fromStdString(e.chain()));
  };
  // The WebRTC layer's threads post here; the mailbox lives as long as the peer holds this function.
  rtc::Executor exec = [mailbox = mailbox_](std::function<void()> fn) {
    QMetaObject::invokeMethod(mailbox.get(), std::move(fn), Qt::QueuedConnection);
  };
  auto created = rtc::Peer::create(std::move(config), std::move(h), std::move(exec));
  if (!created) {
    AppLog::i(QStringLiteral("bağlantı kurulamadı: ") + QString::fromStdString(created.error().chain()));
    _fail(QStringLiteral("err_failed"));
    return;
  }
  peer_ = *created;
  // Both arrive from other threads (the push side or the decoding thread) and are handled here.
  VideoDecodeThread::Events videoEvents;
  videoEvents.keyframe_needed = [mailbox = mailbox_, self] {
    QMetaObject::invokeMethod(mailbox.get(), [self] {
      if (self) self->requestKeyframe();
    }, Qt::QueuedConnection);
  };
  videoEvents.refused = [mailbox = mailbox_, self](const Error&) {
    QMetaObject::invokeMethod(mailbox.get(), [self] {
      if (self) self->_fail(QStringLiteral("err_video_too_large"));
    }, Qt::QueuedConnection);
  };
  decoder_ = std::make_unique<VideoDecodeThread>(renderer_.get(), std::move(videoEvents));
  audio_ = std::make_unique<AudioPlayer>();
  audio_->setEnabled(audioOn_);
  if (auto st = peer_->add_receive_transceivers(); !st) {
    AppLog::i(QStringLiteral("alıcılar eklenemedi: ") + QString::fromStdString(st.error().chain()));
    _fail(QStringLiteral("err_failed"));
    return;
  }
  using Slot = std::pair<const char*, std::shared_ptr<rtc::DataChannel>*>;
  for (auto [label, slot] : {Slot{"control", &control_}, Slot{"input", &input_}, Slot{"clipboard", &clipboard_},
                             Slot{"file", &file_}}) {
    auto ch = peer_->create_data_channel(label);
    if (!ch) {
      _fail(QStringLiteral("err_failed"));
      return;
    }
    *slot = *ch;
  }
  rtc::ChannelHandlers control;
  control.on_open = [self] {
    if (!self) return;
    ++self->hellosSent_;
    self->_sendControl(protocol::to_json(protocol::control::Hello{}));
  };
  control.on_close = [self] {
    if (!self) return;
    if (self->state_ == SessionState::connected) self->_fail(QStringLiteral("closed"), true);
    // A channel that closes while the proof is under way (the first or a retry) leaves nothing to wait
    // for: the connect timer may be long gone after a retry.
    else if (self->state_ == SessionState::connecting || self->state_ == SessionState::authenticating)
      self->_fail(QStringLiteral("err_failed"));
  };
  control.on_text = [self](std::string message) {
    if (self) self->_onControlText(message);
  };
  control_->set_handlers(std::move(control));
  rtc::ChannelHandlers clip;
  clip.on_text = [self](std::string message) {
    if (self) self->_onClipboardText(std::move(message));
  };
  clipboard_->set_handlers(std::move(clip));

  peer_->create_offer([self](Result<std::string> offer) {
    if (!self) return;
    if (!offer) {
      AppLog::i(QStringLiteral("teklif oluşturulamadı: ") + QString::fromStdString(offer.error().chain()));
      return;  // the connect timer ends the attempt
    }
    self->_sendSig(protocol::to_json(protocol::signal::Offer{*offer}));
  });
}

void RemoteSession::_attachVideo() {
  if (!videoTrack_ || disposed_) return;
  const int count = recovery_.reattachments();
  AppLog::i(QStringLiteral("görüntü izi: akış zelk-goruntu, bağlama ") +
            (count == 0 ? QStringLiteral("ilk") : QStringLiteral("yeniden (%1)").arg(count)));
  renderer_->setSource(false);
  renderer_->setSource(true);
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

// ---------------------------------------------------------------------------------------------------
// Control channel

bool RemoteSession::_sendOn(const std::shared_ptr<rtc::DataChannel>& channel, const Json& object) {
  if (!channel || channel->state() != rtc::ChannelState::open) return false;
  return channel->send_text(json::dump(object)).ok();
}

void RemoteSession::_onControlText(const std::string& text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return;
  try {
    _onControl(*parsed);
  } catch (const std::exception& e) {
    qDebug() << "control: message dropped:" << e.what();
  }
}

void RemoteSession::_onClipboardText(std::string text) {
  if (text.size() > kMaxClipboardMessage) {
    AppLog::i(QStringLiteral("pano iletisi çok büyük, okunmadı: %1 bayt").arg(text.size()));
    return;
  }
  const std::int64_t now = nowMs();
  if (now - clipWindowStartMs_ >= 1000 || now < clipWindowStartMs_) {
    clipWindowStartMs_ = now;
    clipsInWindow_ = 0;
    clipBytesInWindow_ = 0;
  }
  if (clipsInWindow_ >= kMaxClipboardPerSecond || clipBytesInWindow_ + text.size() > kMaxClipboardBytesPerSecond) {
    // Only the newest text of a burst matters to the user's clipboard: it is held unread and delivered
    // when the window ends, replacing any text held before it.
    clipHeld_ = std::move(text);
    if (!clipTimer_.isActive())
      clipTimer_.start(static_cast<int>(std::max<std::int64_t>(1, clipWindowStartMs_ + 1000 - now)));
    return;
  }
  ++clipsInWindow_;
  clipBytesInWindow_ += text.size();
  // A text held from the window before is older than this one.
  clipHeld_.reset();
  clipTimer_.stop();
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object() || str(*parsed, "t") != QLatin1String("text") || !isText(*parsed, "s")) return;
  emit event(SessionEvent{QStringLiteral("clipboard"), {{QStringLiteral("text"), str(*parsed, "s")}}});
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
  const QString t = str(m, "t");
  if (t == QLatin1String("auth_challenge")) {
    if (++challengesSeen_ > hellosSent_ + kSpareChallenges) {
      if (state_ != SessionState::failed && state_ != SessionState::closed)
        AppLog::i(QStringLiteral("doğrulama istekleri sınırı aştı: %1").arg(challengesSeen_));
      nextProof_.reset();
      _fail(QStringLiteral("err_failed"));
      return;
    }
    state_ = SessionState::authenticating;
    if (isText(m, "host")) hostName_ = str(m, "host");
    _notify();
    _onChallenge(m);
  } else if (t == QLatin1String("auth_ok")) {
    connectTimer_.stop();
    waitingApproval_ = false;
    state_ = SessionState::connected;
    error_.reset();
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
    emit event(SessionEvent{QStringLiteral("file_sent"), {{QStringLiteral("name"), str(m, "name")}}});
  } else if (t == QLatin1String("file_failed")) {
    emit event(SessionEvent{QStringLiteral("file_failed"), {{QStringLiteral("reason"), str(m, "reason")}}});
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
      emit event(SessionEvent{QStringLiteral("sas_unavailable"), {}});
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

void RemoteSession::_onChallenge(const Json& m) {
  const std::string* salt64 = json::string_member(m, "salt");
  const std::string* nonce64 = json::string_member(m, "nonce");
  auto iter = number(m, "iter");
  if (!salt64 || !nonce64 || !iter) return;  // not answered: the connect timer ends the attempt
  auto salt = base64::decode(*salt64);
  auto nonce = base64::decode(*nonce64);
  if (!salt || !nonce) return;
  if (*iter < kMinProofIterations || *iter > kMaxProofIterations) {
    AppLog::i(QStringLiteral("doğrulama isteği reddedildi: yineleme sayısı %1").arg(*iter));
    _fail(QStringLiteral("err_failed"));
    return;
  }
  auto description = [](const std::optional<std::string>& sdp) { return QString::fromStdString(sdp.value_or("")); };
  ProofJob job;
  job.seq = challengesSeen_;
  job.offerFp = peer_ ? sdpFingerprint(description(peer_->local_description())) : QString();
  job.answerFp = peer_ ? sdpFingerprint(description(peer_->remote_description())) : QString();
  job.iterations = static_cast<int>(*iter);
  job.nonce = qbytes(*nonce);
  job.salt = qbytes(*salt);
  job.password = password_;
  // The host keeps only its newest challenge, so an older one still waiting is not worth deriving.
  nextProof_ = std::move(job);
  if (!proofRunning_) _deriveNextProof();
}

void RemoteSession::_deriveNextProof() {
  if (!nextProof_ || disposed_) return;
  ProofJob job = std::move(*nextProof_);
  nextProof_.reset();
  proofRunning_ = true;
  // The key derivation takes a noticeable time: it runs on a thread of its own, one at a time, and the
  // answer comes back through the mailbox.
  // The previous derivation has delivered its answer (that is what let this one start): its thread is
  // at its end or gone.
  if (proofThread_) proofThread_->join_until(std::chrono::steady_clock::time_point::max());
  proofThread_.emplace("zelk-proof", [mailbox = mailbox_, self = QPointer<RemoteSession>(this), job = std::move(job)]() {
    QString proof = computeProof(job.answerFp, job.offerFp, job.iterations, job.nonce, job.password, job.salt);
    QMetaObject::invokeMethod(mailbox.get(), [self, proof, seq = job.seq] {
      if (!self) return;
      self->proofRunning_ = false;
      // A newer challenge came meanwhile: this answer would be refused, so only the newest goes out.
      if (seq == self->challengesSeen_ && self->state_ == SessionState::authenticating) {
        const QString name = deviceName();
        self->_sendControl(protocol::to_json(protocol::control::Auth{
            proof.toStdString(), name.isEmpty() ? std::nullopt : std::optional(name.toStdString())}));
      }
      self->_deriveNextProof();
    }, Qt::QueuedConnection);
  });
}

void RemoteSession::retryAuth(const QString& password) {
  password_ = password;
  state_ = SessionState::connecting;
  error_.reset();
  // The host has ended the session (its channel is closed or gone): no answer can come.
  if (!control_ || control_->state() == rtc::ChannelState::closing || control_->state() == rtc::ChannelState::closed) {
    _fail(QStringLiteral("err_failed"));
    return;
  }
  _notify();
  ++hellosSent_;
  _sendControl(protocol::to_json(protocol::control::Hello{}));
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

void RemoteSession::requestKeyframe() { _sendControl(protocol::to_json(protocol::control::KeyFrame{})); }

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

// ---------------------------------------------------------------------------------------------------
// Input, clipboard, files

void RemoteSession::mouseMove(double x, double y) {
  lastPointerMs_ = nowMs();
  _sendOn(input_, protocol::to_json(protocol::InputEvent{protocol::input::MouseMove{x, y}}));
}

void RemoteSession::mouseButton(int b, bool down, double x, double y) {
  lastPointerMs_ = nowMs();
  _sendOn(input_, {{"t", "mb"}, {"b", b}, {"down", down}, {"x", x}, {"y", y}});
}

void RemoteSession::click(int b, double x, double y) {
  mouseButton(b, true, x, y);
  mouseButton(b, false, x, y);
}

void RemoteSession::wheel(int dx, int dy) {
  _sendOn(input_, protocol::to_json(protocol::InputEvent{protocol::input::Wheel{dx, dy}}));
}

void RemoteSession::key(int hid, bool down) { _sendOn(input_, {{"t", "key"}, {"hid", hid}, {"down", down}}); }

void RemoteSession::tapKey(int hid) {
  key(hid, true);
  key(hid, false);
}

void RemoteSession::combo(const QList<int>& modifiers, int hid) {
  for (int m : modifiers) key(m, true);
  tapKey(hid);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
}

void RemoteSession::text(const QString& s) {
  if (s.isEmpty()) return;
  _sendOn(input_, protocol::to_json(protocol::InputEvent{protocol::input::Text{s.toStdString()}}));
}

void RemoteSession::releaseAll() { _sendOn(input_, protocol::to_json(protocol::InputEvent{protocol::input::ReleaseAll{}})); }

void RemoteSession::sendClipboard(const QString& s) { _sendOn(clipboard_, protocol::clipboard_message(s.toStdString())); }

namespace {
class RtcFileChannel : public FileChannel {
 public:
  explicit RtcFileChannel(std::shared_ptr<rtc::DataChannel> channel) : channel_(std::move(channel)) {}
  bool isOpen() const override { return channel_->state() == rtc::ChannelState::open; }
  std::uint64_t bufferedAmount() const override { return channel_->buffered_amount(); }
  bool sendText(const std::string& text) override { return channel_->send_text(text).ok(); }

 private:
  std::shared_ptr<rtc::DataChannel> channel_;
};
}  // namespace

void RemoteSession::sendFile(const QString& name, qint64 size, BlockSource source, std::function<void(qint64)> progress,
                             std::function<void(bool)> done) {
  if (!file_) {
    done(false);
    return;
  }
  FileTransfer::send(std::make_shared<RtcFileChannel>(file_), this, FileTransfer::newId(), name, size,
                     std::move(source), std::move(progress), std::move(done));
}

// ---------------------------------------------------------------------------------------------------
// Statistics and video recovery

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

std::vector<std::uint32_t> RemoteSession::takeDecodeTimes() {
  return decoder_ ? decoder_->takeDecodeTimes() : std::vector<std::uint32_t>{};
}

}  // namespace zelk::app
