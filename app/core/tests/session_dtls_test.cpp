// The viewer session against a host on the project's WebRTC layer whose answer names a certificate other
// than the one it presents in the DTLS handshake (as a party on the media path would leave it). The host
// plays its part honestly otherwise: it challenges on "hello" and accepts any proof, so before the
// certificate check this session reached "connected". An honest answer still connects.
#include <gtest/gtest.h>

#include <QFile>
#include <QWebSocket>
#include <QWebSocketServer>

#include <unistd.h>

#include <algorithm>

#include "core/applog.hpp"
#include "core/session.hpp"
#include "log_to_temp.hpp"
#include "qt_app.hpp"
#include "support/loopback.hpp"
#include "zelk/base64.hpp"
#include "zelk/json.hpp"
#include "zelk/rtc/peer.hpp"
#include "zelk/rtc/runtime.hpp"

namespace zelk::app {
namespace {

using testing::app;
using testing::spinFor;
using testing::spinUntil;

const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogToTemp);

QString appLog() {
  auto path = AppLog::_f();
  if (!path) return {};
  QFile f(*path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

constexpr const char* kLie =
    "sha-256 9D:0E:DA:12:27:9C:DC:99:13:B5:80:B7:38:B0:9F:3B:3F:BE:70:ED:93:12:6C:95:9C:A0:BA:F2:90:A6:D8:B4";

// A direct-mode host: the WebSocket end of the signalling and a WebRTC peer that answers the offer, all
// on the test's thread.
struct ScriptedHost {
  QWebSocketServer server{"host", QWebSocketServer::NonSecureMode};
  QWebSocket* client = nullptr;
  std::shared_ptr<rtc::Peer> peer;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;
  std::vector<std::string> control_received;
  bool lie = false;
  int udpPort = 0;

  explicit ScriptedHost(bool lie) : lie(lie) {
    app();
    udpPort = 42000 + static_cast<int>(getpid() % 2000) + (lie ? 0 : 1);
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
      client = server.nextPendingConnection();
      QObject::connect(client, &QWebSocket::textMessageReceived, [this](const QString& t) { onSignal(t.toStdString()); });
      send(Json{{"type", "hello"}, {"host", "PC-DTLS"}, {"udp_port", udpPort}});
    });
  }
  ~ScriptedHost() {
    if (peer) {
      bool closed = false;
      peer->close([&] { closed = true; });
      spinUntil([&] { return closed; });
    }
    if (client) client->abort();
  }

  void send(const Json& j) {
    if (client) client->sendTextMessage(QString::fromStdString(json::dump(j)));
  }

  static rtc::Executor executor() {
    return [](std::function<void()> f) { QMetaObject::invokeMethod(&app(), std::move(f), Qt::QueuedConnection); };
  }

  void onSignal(const std::string& text) {
    auto m = json::parse_strict(text);
    if (!m || !m->is_object()) return;
    const std::string type = m->value("type", "");
    if (type == "offer") {
      answer(m->value("sdp", ""));
    } else if (type == "candidate" && peer && m->contains("candidate")) {
      const Json& c = (*m)["candidate"];
      rtc::Candidate cand;
      cand.candidate = c.value("candidate", "");
      cand.sdp_mid = c.value("sdpMid", "0");
      cand.sdp_mline_index = c.value("sdpMLineIndex", 0u);
      (void)peer->add_remote_candidate(cand);
    }
  }

  void answer(const std::string& offer) {
    rtc::PeerConfig config;
    config.udp_bind = "0.0.0.0:" + std::to_string(udpPort);  // as the host binds in direct mode
    rtc::PeerHandlers h;
    h.on_local_candidate = [this](rtc::Candidate c) {
      send(Json{{"type", "candidate"},
                {"candidate", {{"candidate", c.candidate}, {"sdpMid", c.sdp_mid}, {"sdpMLineIndex", c.sdp_mline_index}}}});
    };
    h.on_data_channel = [this](std::shared_ptr<rtc::DataChannel> ch) { adopt(std::move(ch)); };
    auto created = rtc::Peer::create(std::move(config), std::move(h), executor());
    ASSERT_TRUE(created) << created.error().chain();
    peer = *created;
    ASSERT_TRUE(peer->add_video_track(rtc::VideoCodec::h264));
    peer->set_remote_description(rtc::SdpType::offer, offer, [this](Status st) {
      ASSERT_TRUE(st) << st.error().chain();
      peer->create_answer([this](Result<std::string> sdp) {
        ASSERT_TRUE(sdp) << sdp.error().chain();
        send(Json{{"type", "answer"}, {"sdp", lie ? rtc::test::with_fingerprint(*sdp, kLie) : *sdp}});
      });
    });
  }

  void adopt(std::shared_ptr<rtc::DataChannel> ch) {
    channels.push_back(ch);
    if (ch->label() != "control") return;
    rtc::ChannelHandlers h;
    std::weak_ptr<rtc::DataChannel> weak = ch;
    h.on_text = [this, weak](std::string text) {
      control_received.push_back(text);
      auto m = json::parse_strict(text);
      auto channel = weak.lock();
      if (!m || !m->is_object() || !channel) return;
      const std::string t = m->value("t", "");
      if (t == "hello") {
        (void)channel->send_text(json::dump(Json{{"t", "auth_challenge"},
                                                 {"salt", base64::encode(std::vector<std::uint8_t>(16, 7))},
                                                 {"nonce", base64::encode(std::vector<std::uint8_t>(32, 9))},
                                                 {"iter", 60000}}));
      } else if (t == "auth") {
        (void)channel->send_text(json::dump(Json{{"t", "auth_ok"}, {"host", "PC-DTLS"}, {"monitors", Json::array()}}));
      }
    };
    ch->set_handlers(std::move(h));
  }
};

TEST(SessionDtls, AHostWhoseAnswerLiesAboutItsCertificateIsRefusedAndAnHonestOneConnects) {
  ASSERT_TRUE(rtc::initialize());
  for (bool lie : {true, false}) {
    SCOPED_TRACE(lie ? "lying answer" : "honest answer");
    ScriptedHost host(lie);
    RemoteSession s("pw", Quality::balanced, "", Target::direct("127.0.0.1", host.server.serverPort()));
    std::vector<SessionState> seen;
    QObject::connect(&s, &RemoteSession::changed, [&] {
      if (seen.empty() || seen.back() != s.state()) seen.push_back(s.state());
    });
    s.start();
    if (lie) {
      ASSERT_TRUE(spinUntil([&] { return s.state() == SessionState::failed; }, 20000));
      EXPECT_EQ(s.error(), QString("err_failed"));
      // The host's channels opened, but the session neither sent "hello" nor saw a challenge.
      spinFor(500);
      EXPECT_TRUE(host.control_received.empty());
      EXPECT_EQ(std::count(seen.begin(), seen.end(), SessionState::authenticating), 0);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), SessionState::connected), 0);
      EXPECT_TRUE(appLog().contains("DTLS sertifikası parmak iziyle eşleşmiyor")) << appLog().toStdString();
    } else {
      ASSERT_TRUE(spinUntil([&] { return s.state() == SessionState::connected; }, 20000)) << s.error().value_or(QString()).toStdString();
      ASSERT_FALSE(host.control_received.empty());
      EXPECT_EQ(json::parse_strict(host.control_received[0])->value("t", ""), "hello");
    }
    bool closed = false;
    s.close([&] { closed = true; });
    EXPECT_TRUE(spinUntil([&] { return closed; }));
    s.dispose();
  }
}

}  // namespace
}  // namespace zelk::app
