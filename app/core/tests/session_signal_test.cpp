// The session's signalling against a scripted WebSocket server on loopback: the frames it sends, and how
// each answer of a signalling server or a direct-mode host ends (or does not end) the attempt.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include "core/session.hpp"
#include "core/video.hpp"
#include "log_to_temp.hpp"
#include "qt_app.hpp"
#include "zelk/json.hpp"
#include "zelk/rtc/runtime.hpp"

namespace zelk::app {

struct SessionProbe {
  // A video unit as the peer delivers it, straight to the session's decoding thread.
  static bool pushVideo(RemoteSession& s, rtc::EncodedUnit unit) {
    if (!s.decoder_) return false;
    s.decoder_->push(std::move(unit));
    return true;
  }
  static void control(RemoteSession& s, const Json& message) { s._onControlText(json::dump(message)); }
  // The host lets the viewer in, as it does once the viewer's proof for its challenge has gone out.
  static void letIn(RemoteSession& s, Json authOk = Json{{"t", "auth_ok"}}) {
    s.provenChallenge_ = ++s.challengesSeen_;
    control(s, authOk);
  }
  static void createPeer(RemoteSession& s) { s._createPeer(Json::array()); }
  static void closeControlChannel(RemoteSession& s) { s.control_->close(); }
  static bool statsTimerActive(const RemoteSession& s) { return s.statsTimer_.isActive(); }
};

namespace {

// A session that ends writes its cause to the app log: the test program's own, never the user's.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogToTemp);

using testing::app;
using testing::spinUntil;

// One WebSocket peer at a time; records the text frames it receives.
struct FakeServer {
  QWebSocketServer server{"fake", QWebSocketServer::NonSecureMode};
  QWebSocket* client = nullptr;
  std::vector<Json> frames;
  std::vector<QString> raw;
  bool gone = false;  // the client's connection ended
  std::optional<int> closeCode;  // the code of the client's close frame, when one came

  FakeServer() {
    app();
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
      client = server.nextPendingConnection();
      QObject::connect(client, &QWebSocket::disconnected, [this] {
        gone = true;
        // A connection cut without a close frame reads as 1006 (abnormal closure).
        if (client->closeCode() != QWebSocketProtocol::CloseCodeAbnormalDisconnection) closeCode = client->closeCode();
      });
      QObject::connect(client, &QWebSocket::textMessageReceived, [this](const QString& t) {
        raw.push_back(t);
        auto j = json::parse_strict(t.toStdString());
        frames.push_back(j ? *j : Json());
      });
    });
  }
  ~FakeServer() {
    if (client) client->abort();
  }
  void send(const std::string& text) { client->sendTextMessage(QString::fromStdString(text)); }
  void send(const Json& j) { send(json::dump(j)); }
  QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.serverPort()); }
  const Json* frame(const char* key, const char* value) const {
    for (const auto& f : frames)
      if (f.is_object() && f.value(key, "") == value) return &f;
    return nullptr;
  }
};

Target idTarget() { return *Target::parse("123 456 789"); }

void finish(RemoteSession& s) {
  bool closed = false;
  s.close([&] { closed = true; });
  EXPECT_TRUE(spinUntil([&] { return closed; }));
  s.dispose();
}

TEST(SessionSignal, ServerErrorCodesMapToKeys) {
  struct Case {
    Json frame;
    const char* key;
  } cases[] = {
      {{{"t", "error"}, {"code", "offline"}}, "err_offline"},
      {{{"t", "error"}, {"code", "rate_limited"}}, "err_rate_limited"},
      {{{"t", "error"}, {"code", "blocked"}}, "err_blocked"},
      {{{"t", "error"}, {"code", "something_new"}}, "err_failed"},
      {{{"t", "error"}}, "err_failed"},
      {{{"t", "peer_left"}, {"sid", "x"}}, "err_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    FakeServer server;
    RemoteSession s("pw", Quality::balanced, server.url(), idTarget());
    s.start();
    ASSERT_TRUE(spinUntil([&] { return !server.frames.empty(); }));
    EXPECT_EQ(server.frames[0], (Json{{"t", "connect"}, {"target", "123456789"}}));
    // Frames that are not what the protocol says change nothing.
    for (const char* junk : {"not json", "[1,2]", "42", R"({"t":5})", R"({"t":"signal","sid":"nope","data":{"type":"bye"}})",
                             R"({"t":"session","sid":{"x":1},"ice":"none"})", R"({"t":"signal","sid":7,"data":[]})",
                             R"({"a":1,"a":2})"})
      server.send(std::string(junk));
    server.send(c.frame);
    ASSERT_TRUE(spinUntil([&] { return s.state() == SessionState::failed; }));
    EXPECT_EQ(s.error(), QString(c.key));
    // A failed session lets its socket go at once, with a close frame.
    EXPECT_TRUE(spinUntil([&] { return server.gone; }, 20000)) << "the failed session kept its socket";
    EXPECT_EQ(server.closeCode, QWebSocketProtocol::CloseCodeNormal);
    // Later failures do not overwrite the first.
    server.send(Json{{"t", "error"}, {"code", "blocked"}});
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(s.error(), QString(c.key));
    finish(s);
  }
}

TEST(SessionSignal, EndsOfTheSocketBeforeConnected) {
  {
    // The server goes away while the session connects: the mode's connect error.
    FakeServer server;
    RemoteSession s("pw", Quality::balanced, server.url(), idTarget());
    s.start();
    ASSERT_TRUE(spinUntil([&] { return !server.frames.empty(); }));
    server.client->close();
    ASSERT_TRUE(spinUntil([&] { return s.state() == SessionState::failed; }));
    EXPECT_EQ(s.error(), QString("err_server"));
    finish(s);
  }
  {
    // A frame far larger than any signalling message: the socket refuses it and the attempt ends.
    FakeServer server;
    RemoteSession s("pw", Quality::balanced, server.url(), idTarget());
    s.start();
    ASSERT_TRUE(spinUntil([&] { return !server.frames.empty(); }));
    server.send(std::string(2 << 20, ' '));
    ASSERT_TRUE(spinUntil([&] { return s.state() == SessionState::failed; }));
    EXPECT_EQ(s.error(), QString("err_server"));
    finish(s);
  }
  struct Case {
    QString url;
    const char* target;
    const char* key;
  } cases[] = {
      {"ws://127.0.0.1:1/ws", "123456789", "err_server"},  // refused
      {"http://127.0.0.1/ws", "123456789", "err_server"},   // not a WebSocket URL
      {"::", "123456789", "err_server"},
      {"", "127.0.0.1:1", "err_failed"},      // direct mode: the host's port refuses
      {"", "127.0.0.1:99999", "err_failed"},  // a port no socket can have
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    QElapsedTimer t;
    t.start();
    RemoteSession s("pw", Quality::balanced, c.url, *Target::parse(c.target));
    s.start();
    ASSERT_TRUE(spinUntil([&] { return s.state() == SessionState::failed; }, 12000));
    EXPECT_EQ(s.error(), QString(c.key));
    EXPECT_LT(t.elapsed(), 10000);
    finish(s);
  }
}

// The server's half of a WebSocket upgrade, written by hand so that it can come late.
QByteArray upgradeAnswer(const QByteArray& request) {
  static const QRegularExpression keyLine(QStringLiteral("Sec-WebSocket-Key:\\s*(\\S+)"),
                                          QRegularExpression::CaseInsensitiveOption);
  const QString key = keyLine.match(QString::fromLatin1(request)).captured(1);
  const QByteArray accept =
      QCryptographicHash::hash((key + QStringLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).toLatin1(),
                               QCryptographicHash::Sha1)
          .toBase64();
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

QByteArray serverTextFrame(const QByteArray& text) {
  QByteArray f;
  f.append(char(0x81));
  f.append(char(text.size()));  // short frames only
  return f + text;
}

TEST(SessionSignal, SocketThatNeverOpensFailsAfterTenSecondsAndIsGoneForGood) {
  // A listener that accepts TCP and holds the upgrade past the limit.
  app();
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  QTcpSocket* held = nullptr;
  QByteArray request;
  bool cut = false;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    held = silent.nextPendingConnection();
    QObject::connect(held, &QTcpSocket::readyRead, [&] { request += held->readAll(); });
    QObject::connect(held, &QTcpSocket::disconnected, [&] { cut = true; });
  });
  QElapsedTimer t;
  t.start();
  RemoteSession s("pw", Quality::balanced, "", Target::direct("127.0.0.1", silent.serverPort()));
  s.start();
  ASSERT_TRUE(spinUntil([&] { return s.state() == SessionState::failed; }, 15000));
  EXPECT_EQ(s.error(), QString("err_failed"));
  EXPECT_GE(t.elapsed(), 9500);
  EXPECT_LT(t.elapsed(), 12000);
  ASSERT_TRUE(held);
  ASSERT_TRUE(request.contains("\r\n\r\n"));
  // The timed-out socket is cut: an upgrade that comes now reaches nobody, and the session stays failed.
  EXPECT_TRUE(spinUntil([&] { return cut; }, 20000)) << "the timed-out socket was kept";
  if (held->state() == QAbstractSocket::ConnectedState) {
    held->write(upgradeAnswer(request));
    held->write(serverTextFrame(R"({"type":"hello","host":"LATE"})"));
    held->flush();
  }
  spinUntil([] { return false; }, 1000);
  EXPECT_EQ(s.state(), SessionState::failed);
  EXPECT_EQ(s.error(), QString("err_failed"));
  EXPECT_EQ(s.hostName(), "");
  finish(s);
}

TEST(SessionSignal, DirectHelloOffersWithFourChannelsAndByeEnds) {
  ASSERT_TRUE(rtc::initialize());
  struct Case {
    Json bye;
    const char* key;
  } cases[] = {{{{"type", "bye"}, {"reason", "busy"}}, "err_busy"}, {{{"type", "bye"}}, "err_failed"}};
  for (const auto& c : cases) {
    FakeServer server;
    RemoteSession s("pw", Quality::balanced, "", Target::direct("127.0.0.1", server.server.serverPort()));
    int changes = 0;
    QObject::connect(&s, &RemoteSession::changed, [&] { ++changes; });
    s.start();
    ASSERT_TRUE(spinUntil([&] { return server.client != nullptr; }));
    // Direct mode sends nothing before the host's hello.
    spinUntil([] { return false; }, 200);
    EXPECT_TRUE(server.frames.empty());
    server.send(Json{{"type", "hello"}, {"host", "PC-1"}, {"version", "1.0.3"}, {"udp_port", 40000}});
    server.send(Json{{"type", "hello"}, {"host", "PC-2"}});  // a second hello makes no second peer
    ASSERT_TRUE(spinUntil([&] { return server.frame("type", "offer") != nullptr; }));
    EXPECT_EQ(s.hostName(), "PC-2");
    const std::string sdp = (*server.frame("type", "offer"))["sdp"];
    EXPECT_NE(sdp.find("a=fingerprint:"), std::string::npos);
    EXPECT_NE(sdp.find("m=video"), std::string::npos);
    EXPECT_NE(sdp.find("a=recvonly"), std::string::npos);
    EXPECT_NE(sdp.find("AV1/90000"), std::string::npos);
    EXPECT_NE(sdp.find("m=application"), std::string::npos);
    int offers = 0;
    for (const auto& f : server.frames) offers += f.value("type", "") == "offer";
    EXPECT_EQ(offers, 1);
    // Junk from the host changes nothing.
    for (const char* junk : {R"({"type":"answer","sdp":7})", R"({"type":"candidate","candidate":"x"})",
                             R"({"type":"candidate","candidate":{"candidate":1,"sdpMLineIndex":"a"}})", "[]", "{"})
      server.send(std::string(junk));
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(s.state(), SessionState::connecting);
    server.send(c.bye);
    ASSERT_TRUE(spinUntil([&] { return s.state() == SessionState::failed; }));
    EXPECT_EQ(s.error(), QString(c.key));
    EXPECT_GE(changes, 1);
    finish(s);
  }
}

TEST(SessionSignal, DirectUrlAndHostCandidate) {
  EXPECT_EQ(RemoteSession::directUrl(*Target::parse("[fe80::1]:5000")).toString(), "ws://[fe80::1]:5000/ws");
  EXPECT_EQ(RemoteSession::directUrl(*Target::parse("localhost")).toString(), "ws://localhost:21118/ws");
  struct Case {
    const char* target;
    int udp;
    const char* candidate;
  } cases[] = {
      {"localhost", 21118, "candidate:9 1 udp 2122260223 127.0.0.1 21118 typ host"},
      {"localhost", 40000, "candidate:9 1 udp 2122260223 127.0.0.1 40000 typ host"},
      {"192.168.1.20:5000", 5000, "candidate:9 1 udp 2122260223 192.168.1.20 5000 typ host"},
      {"[fe80::1]:6000", 6000, "candidate:9 1 udp 2122260223 fe80::1 6000 typ host"},
      {"pc-1", 21118, nullptr},
  };
  for (const auto& c : cases) {
    auto got = RemoteSession::directHostCandidate(*Target::parse(c.target), c.udp);
    if (c.candidate) EXPECT_EQ(got, std::string(c.candidate)) << c.target;
    else EXPECT_EQ(got, std::nullopt) << c.target;
  }
}

TEST(SessionSignal, CloseBeforeChannelsOpenSendsLeaveAndNothingElse) {
  FakeServer server;
  RemoteSession s("pw", Quality::balanced, server.url(), idTarget());
  s.start();
  ASSERT_TRUE(spinUntil([&] { return !server.frames.empty(); }));
  server.send(Json{{"t", "session"}, {"sid", "sid-7"}, {"host", "PC"}, {"ice", Json::array()}});
  ASSERT_TRUE(spinUntil([&] { return server.frame("t", "signal") != nullptr; }));
  EXPECT_EQ((*server.frame("t", "signal"))["sid"], "sid-7");
  EXPECT_EQ((*server.frame("t", "signal"))["data"]["type"], "offer");
  // No bye went out, so there is nothing to give time to reach the host: the close completes at once,
  // and the leave still reaches the server ahead of the socket's close.
  bool closed = false;
  s.close([&] { closed = true; });
  ASSERT_TRUE(spinUntil([&] { return closed; }));
  ASSERT_TRUE(spinUntil([&] { return server.frame("t", "leave") != nullptr; }));
  EXPECT_EQ(*server.frame("t", "leave"), (Json{{"t", "leave"}, {"sid", "sid-7"}}));
  s.dispose();
}

// A host whose stream declares pictures beyond the decoder's limits: the session fails with its own key
// instead of decoding (the variant of 65536x65536 AV1 took a viewer past 3 GB).
TEST(SessionSignal, AStreamBeyondTheDecoderLimitsFailsTheSession) {
  ASSERT_TRUE(rtc::initialize());
  FakeServer server;
  RemoteSession s("pw", Quality::balanced, "", Target::direct("127.0.0.1", server.server.serverPort()));
  s.start();
  ASSERT_TRUE(spinUntil([&] { return server.client != nullptr; }));
  server.send(Json{{"type", "hello"}, {"host", "PC-1"}});
  ASSERT_TRUE(spinUntil([&] { return server.frame("type", "offer") != nullptr; }));
  rtc::EncodedUnit unit;
  unit.codec = rtc::VideoCodec::av1;
  unit.keyframe = true;
  // A temporal delimiter and a reduced still-picture sequence header declaring 65536x65536.
  unit.data = {0x12, 0x00, 0x0a, 0x09, 0x18, 0x3f, 0xff, 0xff, 0xff, 0xff, 0xc0, 0x00, 0x80};
  ASSERT_TRUE(SessionProbe::pushVideo(s, unit));
  ASSERT_TRUE(spinUntil([&] { return s.state() == SessionState::failed; }));
  EXPECT_EQ(s.error(), QStringLiteral("err_video_too_large"));
  finish(s);
}

// The process's key-derivation threads, by thread id.
std::set<std::string> proofThreads() {
  std::set<std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "zelk-proof") out.insert(e->d_name);
    }
    closedir(d);
  }
  return out;
}

TEST(SessionSignal, OneKeyDerivationAtATimeAndAChallengeFloodFails) {
  ASSERT_TRUE(rtc::initialize());
  RemoteSession s("pw", Quality::balanced, "", Target::direct("127.0.0.1", 1));
  SessionProbe::createPeer(s);  // the fingerprints come from a real offer
  std::set<std::string> seen;
  std::size_t most = 0;
  auto watch = [&] {
    const auto now = proofThreads();
    most = std::max(most, now.size());
    seen.insert(now.begin(), now.end());
  };
  // Waits until no derivation has run for a second, in which the loop handed on what the last one
  // posted (a thread kept from its core that long sees a second go by and nothing started).
  auto settle = [&] {
    QElapsedTimer quiet;
    quiet.start();
    int turns = 0;
    return spinUntil([&] {
      watch();
      if (!proofThreads().empty()) quiet.restart(), turns = 0;
      return quiet.elapsed() > 1000 && ++turns > 2;
    }, 90000);
  };
  auto challenge = [&](int i, int iter) {
    const std::string nonce = QByteArray(32, char(i)).toBase64().toStdString();
    SessionProbe::control(s, Json{{"t", "auth_challenge"}, {"salt", "AAECAwQFBgcICQoLDA0ODw=="}, {"nonce", nonce}, {"iter", iter}});
    watch();
  };
  // A burst at the highest work factor: the first is derived, the second is superseded by the third,
  // which is derived next.
  for (int i = 0; i < 3; ++i) challenge(i, 1000000);
  ASSERT_TRUE(settle());
  EXPECT_EQ(most, 1u);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(s.state(), SessionState::authenticating);
  // A host that keeps sending challenges nobody asked for is failing: the session ends and derives
  // nothing more, and further challenges do not bring it back.
  for (int i = 3; i < 40; ++i) challenge(i, 60000);
  ASSERT_TRUE(settle());
  EXPECT_EQ(s.state(), SessionState::failed);
  EXPECT_EQ(s.error(), QString("err_failed"));
  EXPECT_LE(most, 1u);
  EXPECT_LE(seen.size(), 3u);
  finish(s);
}

TEST(SessionSignal, NoDerivationOutlivesItsSession) {
  ASSERT_TRUE(rtc::initialize());
  auto s = std::make_unique<RemoteSession>("pw", Quality::balanced, "", Target::direct("127.0.0.1", 1));
  SessionProbe::createPeer(*s);
  SessionProbe::control(*s, Json{{"t", "auth_challenge"}, {"salt", "AAECAwQFBgcICQoLDA0ODw=="},
                                 {"nonce", QByteArray(32, 'n').toBase64().toStdString()}, {"iter", 1000000}});
  ASSERT_TRUE(spinUntil([] { return !proofThreads().empty(); }, 30000));
  // Gone mid-derivation, as when the app quits while connecting: the UI thread does not wait for it,
  // and the derivation still ends by itself (what is left at exit is joined then).
  s.reset();
  EXPECT_TRUE(spinUntil([] { return proofThreads().empty(); }, 60000));
  // The answer it may have posted finds no session and does nothing.
  spinUntil([] { return false; }, 200);
}

TEST(SessionSignal, RetryOnAChannelTheHostClosedFailsAtOnce) {
  ASSERT_TRUE(rtc::initialize());
  RemoteSession s("pw", Quality::balanced, "", Target::direct("127.0.0.1", 1));
  SessionProbe::createPeer(s);
  SessionProbe::control(s, Json{{"t", "auth_fail"}, {"retry_after", 0}});
  ASSERT_EQ(s.error(), QString("err_wrong_password"));
  SessionProbe::closeControlChannel(s);  // the host ended the session
  spinUntil([] { return false; }, 200);
  int changes = 0;
  QObject::connect(&s, &RemoteSession::changed, [&] { ++changes; });
  s.retryAuth("again");
  EXPECT_EQ(s.state(), SessionState::failed);
  EXPECT_EQ(s.error(), QString("err_failed"));
  EXPECT_EQ(changes, 1);
  finish(s);
}

TEST(SessionSignal, ConnectedSessionOutlivesItsSignallingSocket) {
  for (bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "TCP cut by the server" : "close frame from the server");
    FakeServer server;
    RemoteSession s("pw", Quality::balanced, server.url(), idTarget());
    s.start();
    ASSERT_TRUE(spinUntil([&] { return !server.frames.empty(); }));
    SessionProbe::letIn(s, Json{{"t", "auth_ok"}, {"host", "PC"}});
    ASSERT_EQ(s.state(), SessionState::connected);
    if (cut) server.client->abort();
    else server.client->close();
    spinUntil([] { return false; }, 1000);
    EXPECT_EQ(s.state(), SessionState::connected);
    EXPECT_EQ(s.error(), std::nullopt);
    EXPECT_TRUE(SessionProbe::statsTimerActive(s)) << "the pings stopped";
    finish(s);
  }
}

// The opcodes of the client's frames after a hand-made upgrade (client frames are always masked).
std::vector<int> clientOpcodes(QByteArray bytes) {
  std::vector<int> out;
  const qsizetype end = bytes.indexOf("\r\n\r\n");
  if (end < 0) return out;
  bytes.remove(0, end + 4);
  while (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    qsizetype header = 2, length = b1 & 0x7f;
    if (length == 126) {
      if (bytes.size() < 4) break;
      length = (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
      header = 4;
    } else if (length == 127) {
      break;  // no signalling frame of ours is that long
    }
    header += (b1 & 0x80) ? 4 : 0;
    if (bytes.size() < header + length) break;
    out.push_back(b0 & 0x0f);
    bytes.remove(0, header + length);
  }
  return out;
}

TEST(SessionSignal, TeardownSendsACloseFrame) {
  // A server made by hand, so that the frames on the wire are seen as they are.
  app();
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
  QTcpSocket* peer = nullptr;
  QByteArray got;
  bool answered = false, cut = false;
  QObject::connect(&listener, &QTcpServer::newConnection, [&] {
    peer = listener.nextPendingConnection();
    QObject::connect(peer, &QTcpSocket::readyRead, [&] {
      got += peer->readAll();
      if (!answered && got.contains("\r\n\r\n")) {
        answered = true;
        peer->write(upgradeAnswer(got));
      }
    });
    QObject::connect(peer, &QTcpSocket::disconnected, [&] { cut = true; });
  });
  RemoteSession s("pw", Quality::balanced, QStringLiteral("ws://127.0.0.1:%1/ws").arg(listener.serverPort()), idTarget());
  s.start();
  ASSERT_TRUE(spinUntil([&] { return clientOpcodes(got).size() == 1; }));  // the connect frame
  finish(s);
  ASSERT_TRUE(spinUntil([&] { return clientOpcodes(got).size() == 2 || cut; }, 20000));
  EXPECT_EQ(clientOpcodes(got), (std::vector<int>{0x1, 0x8})) << "no close frame before the socket went";
}

TEST(SessionSignal, FloodsOnTheSocketFailTheSession) {
  struct Case {
    const char* name;
    bool connected;
    std::function<void(FakeServer&)> flood;
  } cases[] = {
      {"text frames", false, [](FakeServer& f) { for (int i = 0; i < 2000; ++i) f.send(std::string(R"({"t":"hello"})")); }},
      {"text frames while connected", true,
       [](FakeServer& f) { for (int i = 0; i < 2000; ++i) f.send(std::string(R"({"t":"hello"})")); }},
      {"binary frames", false,
       [](FakeServer& f) { for (int i = 0; i < 2000; ++i) f.client->sendBinaryMessage(QByteArray(1000, 'b')); }},
      {"bytes", true,
       [](FakeServer& f) { for (int i = 0; i < 8; ++i) f.send(std::string(200 << 10, ' ')); }},
      {"one message over the size limit while connected", true, [](FakeServer& f) { f.send(std::string(300 << 10, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    RemoteSession s("pw", Quality::balanced, server.url(), idTarget());
    s.start();
    ASSERT_TRUE(spinUntil([&] { return !server.frames.empty(); }));
    if (c.connected) SessionProbe::letIn(s);
    c.flood(server);
    ASSERT_TRUE(spinUntil([&] { return s.state() == SessionState::failed; }));
    EXPECT_EQ(s.error(), QString("err_server"));
    EXPECT_TRUE(spinUntil([&] { return server.gone; }, 20000));
    finish(s);
  }
  // An honest burst (an answer's worth of candidates) is no flood.
  FakeServer server;
  RemoteSession s("pw", Quality::balanced, server.url(), idTarget());
  s.start();
  ASSERT_TRUE(spinUntil([&] { return !server.frames.empty(); }));
  server.send(Json{{"t", "session"}, {"sid", "s1"}, {"ice", Json::array()}});
  for (int i = 0; i < 40; ++i)
    server.send(Json{{"t", "signal"}, {"sid", "s1"},
                     {"data", {{"type", "candidate"}, {"candidate", {{"candidate", "candidate:1 1 udp 2122260223 10.0.0.1 " + std::to_string(5000 + i) + " typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}}}});
  spinUntil([] { return false; }, 1000);
  EXPECT_EQ(s.state(), SessionState::connecting);
  finish(s);
}

}  // namespace
}  // namespace zelk::app
