// The signalling road: the WebSocket to the server (ID mode) or to the host's direct port, its limits, and
// the offer/answer/candidates exchanged over it.
#include "core/session.hpp"

#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QWebSocket>
#include <QtDebug>

#include "core/applog.hpp"
#include "core/session_impl.hpp"

namespace zelk::app {

using namespace session_impl;

namespace {

constexpr int kConnectLimitMs = 30000;
constexpr int kSocketReadyLimitMs = 10000;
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

}  // namespace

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

}  // namespace zelk::app
