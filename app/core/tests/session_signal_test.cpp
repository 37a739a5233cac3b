// The session's signalling against a scripted WebSocket server on loopback: the frames it sends, and how
// each answer of a signalling server or a direct-mode host ends (or does not end) the attempt.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

#include "core/session.hpp"
#include "core/video.hpp"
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
};

namespace {

using testing::app;
using testing::spinUntil;

// One WebSocket peer at a time; records the text frames it receives.
struct FakeServer {
  QWebSocketServer server{"fake", QWebSocketServer::NonSecureMode};
  QWebSocket* client = nullptr;
  std::vector<Json> frames;
  std::vector<QString> raw;

  FakeServer() {
    app();
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
      client = server.nextPendingConnection();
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

TEST(SessionSignal, SocketThatNeverOpensFailsAfterTenSeconds) {
  // A listener that accepts TCP and never answers the upgrade.
  app();
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  QElapsedTimer t;
  t.start();
  RemoteSession s("pw", Quality::balanced, "", Target::direct("127.0.0.1", silent.serverPort()));
  s.start();
  ASSERT_TRUE(spinUntil([&] { return s.state() == SessionState::failed; }, 15000));
  EXPECT_EQ(s.error(), QString("err_failed"));
  EXPECT_GE(t.elapsed(), 9500);
  EXPECT_LT(t.elapsed(), 12000);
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
  bool closed = false;
  QElapsedTimer t;
  t.start();
  s.close([&] { closed = true; });
  ASSERT_TRUE(spinUntil([&] { return closed; }));
  EXPECT_GE(t.elapsed(), 100);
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

}  // namespace
}  // namespace zelk::app
