// The local API's client checks the connection it uses: the server side of that very connection in the
// kernel's socket table, before a byte is written. Fixture tables first, then the client's answers from
// scripted servers, then real listeners of another user that flap with this user's and sit beside the
// real agent.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <iostream>

#include "core/applog.hpp"
#include "core/host_api.hpp"
#include "core/host_controller.hpp"
#include "core/local_http.hpp"
#include "core/socket_table.hpp"
#include "fake_api.hpp"
#include "qt_app.hpp"
#include "real_host.hpp"

namespace zelk::app {
namespace {

using testing::spinUntil;

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

QByteArray row(const char* local, const char* remote, const char* state, int uid, int inode) {
  return QByteArray("   0: ") + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  " +
         QByteArray::number(uid) + "        0 " + QByteArray::number(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

// 21119 is 527F, the client's port 40000 is 9C40.
TEST(ConnectionTable, TheServerSideOfThisConnection) {
  struct Row {
    const char* what;
    bool v6;
    const char* local;
    const char* remote;
    const char* state;
    bool found;
  };
  const Row rows[] = {
      {"accepted, or waiting in the accept queue", false, "0100007F:527F", "0100007F:9C40", "01", true},
      {"still completing the handshake", false, "0100007F:527F", "0100007F:9C40", "03", true},
      {"a dual-stack listener's accepted socket", true, "0000000000000000FFFF00000100007F:527F",
       "0000000000000000FFFF00000100007F:9C40", "01", true},
      {"this side of the connection, not the server's", false, "0100007F:9C40", "0100007F:527F", "01", false},
      {"another client's connection", false, "0100007F:527F", "0100007F:9C41", "01", false},
      {"the listener itself", false, "0100007F:527F", "00000000:0000", "0A", false},
      {"the remains of a closed connection, shown without an owner", false, "0100007F:527F", "0100007F:9C40", "06", false},
      {"a half-closed remains", false, "0100007F:527F", "0100007F:9C40", "05", false},
      {"a server side that closed", false, "0100007F:527F", "0100007F:9C40", "08", false},
      {"another loopback address", false, "0200007F:527F", "0100007F:9C40", "01", false},
      {"::1", true, "00000000000000000000000001000000:527F", "00000000000000000000000001000000:9C40", "01", false},
      {"an IPv4 line in the IPv6 table", true, "0100007F:527F", "0100007F:9C40", "01", false},
      {"an address that is not hex", false, "0100G07F:527F", "0100007F:9C40", "01", false},
  };
  for (const Row& r : rows) {
    const QByteArray table = QByteArray(kTcpHeader) + row(r.local, r.remote, r.state, 65534, 77);
    const QList<TcpSocketRow> expected = r.found ? QList<TcpSocketRow>{{65534, 77}} : QList<TcpSocketRow>{};
    EXPECT_EQ(connectionServerSide(table, r.v6, 21119, 40000), expected) << r.what;
  }
}

TEST(ConnectionTable, OnlyThisUsersOrRootsServerSideIsTrusted) {
  const uid_t me = 1000;
  struct Row {
    const char* what;
    std::optional<QList<TcpSocketRow>> sides;
    ApiPeer::Owner owner;
    uid_t foreignUid;
  };
  const Row rows[] = {
      {"not in the table (yet)", QList<TcpSocketRow>{}, ApiPeer::missing, 0},
      {"the table cannot be read", std::nullopt, ApiPeer::unknown, 0},
      {"this user's agent", QList<TcpSocketRow>{{me, 1}}, ApiPeer::trusted, 0},
      {"the service's agent", QList<TcpSocketRow>{{0, 1}}, ApiPeer::trusted, 0},
      {"another user", QList<TcpSocketRow>{{1001, 1}}, ApiPeer::foreign, 1001},
      {"another user among trusted lines", QList<TcpSocketRow>{{0, 1}, {65534, 2}}, ApiPeer::foreign, 65534},
  };
  for (const Row& r : rows) {
    const ApiPeer got = judgePeer(r.sides, me);
    EXPECT_EQ(got.owner, r.owner) << r.what;
    EXPECT_EQ(got.foreignUid, r.foreignUid) << r.what;
  }
}

// A server that answers every connection with one fixed text and keeps what each connection brought.
class RawServer {
 public:
  explicit RawServer(QByteArray answer, bool closeAfter = true) : answer_(std::move(answer)) {
    testing::app();
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
    QObject::connect(&server_, &QTcpServer::newConnection, [this, closeAfter] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        received.append(QByteArray());
        const qsizetype n = received.size() - 1;
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, n, closeAfter] {
          received[n] += s->readAll();
          if (!received[n].contains("\r\n\r\n") || answered_.contains(s)) return;
          answered_.append(s);
          s->write(answer_);
          if (closeAfter) s->disconnectFromHost();
        });
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  QList<QByteArray> received;

 private:
  QTcpServer server_;
  QByteArray answer_;
  QList<QTcpSocket*> answered_;
};

LocalReply exchange(quint16 port, PeerLookup lookup = {}, int timeoutMs = 10000) {
  std::optional<LocalReply> out;
  localExchange(port, LocalRequest{"GET", "/api/status", {{"x-zelk-token", "tok"}}, {}}, timeoutMs,
                [&](LocalReply r) { out = std::move(r); }, std::move(lookup));
  EXPECT_FALSE(out.has_value()) << "the answer comes later, never inside the call";
  EXPECT_TRUE(spinUntil([&] { return out.has_value(); }, timeoutMs + 20000));
  return out.value_or(LocalReply{});
}

TEST(LocalHttp, AnswersAreReadWithinTheirBounds) {
  const QByteArray big(kLocalBodyLimit + 1, 'x');
  struct Row {
    const char* what;
    QByteArray answer;
    int status;
    QByteArray body;
    const char* error;
  };
  const Row rows[] = {
      {"a length", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}", 200, "{\"a\":1}", ""},
      {"more bytes than the length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}trailing", 200, "{}", ""},
      {"no length: to the close", "HTTP/1.1 401 Unauthorized\r\n\r\nno", 401, "no", ""},
      {"a length never reached", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", 0, "", "yanıt yarıda kesildi"},
      {"a chunked answer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 0, "",
       "desteklenmeyen aktarım kodlaması"},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 0, "",
       "geçersiz içerik uzunluğu"},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\n{}", 0, "", "geçersiz içerik uzunluğu"},
      {"a length over the bound", "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n", 0, "", "yanıt çok büyük"},
      {"a body over the bound", "HTTP/1.1 200 OK\r\n\r\n" + big, 0, "", "yanıt çok büyük"},
      {"a header over the bound", "HTTP/1.1 200 OK\r\nX: " + QByteArray(kLocalHeaderLimit, 'h') + "\r\n\r\n{}", 0, "",
       "yanıt başlığı çok büyük"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, "", "geçersiz HTTP yanıtı"},
      {"nothing", "", 0, "", "yanıt yarıda kesildi"},
  };
  for (const Row& r : rows) {
    RawServer server(r.answer);
    const LocalReply got = exchange(server.port());
    EXPECT_EQ(got.status, r.status) << r.what;
    EXPECT_EQ(got.body, r.body) << r.what;
    EXPECT_EQ(got.error, QString::fromUtf8(r.error)) << r.what;
  }
}

TEST(LocalHttp, TheRequestAsWritten) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  std::optional<LocalReply> out;
  localExchange(server.port(), LocalRequest{"POST", "/api/config", {{"x-zelk-token", ""}}, "{\"fps\":30}"}, 10000,
                [&](LocalReply r) { out = std::move(r); });
  ASSERT_TRUE(spinUntil([&] { return out.has_value(); }));
  EXPECT_EQ(out->status, 200);
  ASSERT_EQ(server.received.size(), 1);
  EXPECT_EQ(server.received[0], "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) +
                                    "\r\nConnection: close\r\nx-zelk-token: \r\nContent-Length: 10\r\n\r\n{\"fps\":30}");
}

// Nothing, not even the request line, goes out on a connection whose server side is not trusted; one that
// shows up late (a listener keeping no state before the handshake ends) is waited for.
TEST(LocalHttp, NothingIsWrittenBeforeTheServerSideIsTrusted) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false);
  const uid_t other = ::getuid() == 65534 ? 65533 : 65534;
  struct Row {
    const char* what;
    std::optional<QList<TcpSocketRow>> seen;
    ApiPeer::Owner refused;
    const char* error;
  };
  const Row rows[] = {
      {"another user's", QList<TcpSocketRow>{{other, 9}}, ApiPeer::foreign, "başka bir kullanıcının dinleyicisi (uid "},
      {"an unreadable table", std::nullopt, ApiPeer::unknown, "soket tablosu okunamadı"},
      {"never in the table", QList<TcpSocketRow>{}, ApiPeer::missing, "bağlantının karşı ucu soket tablosunda bulunamadı"},
  };
  for (const Row& r : rows) {
    int looks = 0;
    const LocalReply got = exchange(server.port(), [&](quint16, quint16) { return ++looks, r.seen; }, 3000);
    EXPECT_EQ(got.status, 0) << r.what;
    EXPECT_EQ(got.refusedOwner, r.refused) << r.what;
    EXPECT_TRUE(got.error.startsWith(QString::fromUtf8(r.error))) << r.what << ": " << got.error.toStdString();
    EXPECT_GE(looks, 1) << r.what;
  }
  // Each connection came and brought nothing.
  spinUntil([&] { return server.received.size() == 3; }, 10000);
  EXPECT_EQ(server.received, (QList<QByteArray>{"", "", ""}));

  int looks = 0;
  const LocalReply late = exchange(server.port(), [&](quint16 s, quint16 c) -> std::optional<QList<TcpSocketRow>> {
    if (++looks < 4) return QList<TcpSocketRow>{};
    return connectionServerSide(s, c);
  });
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.refusedOwner, std::nullopt);
  EXPECT_EQ(looks, 4);
}

// The kernel's own table: this process's connection to a listener of its own, accepted or still waiting
// in the queue, on an IPv4 or a dual-stack listener, is found as this user's on its first look.
TEST(LocalHttp, ThisProcesssConnectionInTheKernelsTable) {
  testing::app();
  for (const bool dualStack : {false, true}) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(dualStack ? QHostAddress::Any : QHostAddress::LocalHost));
    server.pauseAccepting();  // the connection waits in the queue
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(client.waitForConnected(10000));
    const auto queued = connectionServerSide(server.serverPort(), client.localPort());
    ASSERT_TRUE(queued);
    EXPECT_EQ(judgePeer(queued, ::getuid()).owner, ApiPeer::trusted) << "dual stack " << dualStack;
    server.resumeAccepting();
    ASSERT_TRUE(server.waitForNewConnection(10000));
    QTcpSocket* accepted = server.nextPendingConnection();
    ASSERT_NE(accepted, nullptr);
    const auto taken = connectionServerSide(server.serverPort(), client.localPort());
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->size(), 1) << "dual stack " << dualStack;
    EXPECT_EQ(taken->at(0).uid, ::getuid());
  }

  // When the client reports the connection, its server side is in the table: counted over many connections.
  testing::FakeApi api(200, "{}");
  constexpr int kConnections = 200;
  int firstLook = 0, answered = 0;
  for (int i = 0; i < kConnections; ++i) {
    int looks = 0;
    const LocalReply r = exchange(api.port(), [&](quint16 s, quint16 c) { return ++looks, connectionServerSide(s, c); });
    answered += r.status == 200;
    firstLook += looks == 1;
  }
  EXPECT_EQ(answered, kConnections);
  std::cout << "[ figures  ] server side found at the first look: " << firstLook << " of " << kConnections << "\n";
}


// A Python program run as `uid` (this user when none) that dies with the test; its output is read by lines.
class Script {
 public:
  Script(std::optional<uid_t> uid, const char* code, const QStringList& args) {
    QStringList all{"-I", "-c", code};
    all += args;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (uid) {
      const QString id = QString::number(*uid);
      all.prepend("/usr/bin/python3");
      // The death signal is cleared by the change of user unless setpriv sets it again after it.
      process.start("/usr/bin/setpriv", QStringList{"--reuid=" + id, "--regid=" + id, "--clear-groups",
                                                    "--pdeathsig=SIGKILL"} + all);
    } else {
      process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
      process.start("/usr/bin/python3", all);
    }
    process.waitForStarted();
    ready = spinUntil([&] {
      pull();
      return lines.contains("READY") || process.state() == QProcess::NotRunning;
    }, 60000) && lines.contains("READY");
  }
  ~Script() { stop(); }
  void pull() {
    while (process.canReadLine()) lines.append(process.readLine().trimmed());
  }
  void stop() {
    if (process.state() == QProcess::NotRunning) return;
    process.kill();
    process.waitForFinished();
    pull();
  }
  // The connections it took, and how many of them brought bytes, or the token.
  int connections() {
    pull();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const QByteArray& l) { return l.startsWith("CONN "); }));
  }
  int requests() {
    pull();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const QByteArray& l) {
      return l.startsWith("CONN ") && l != "CONN b''";
    }));
  }
  int tokens(const QByteArray& token) {
    pull();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const QByteArray& l) { return l.contains(token); }));
  }
  QProcess process;
  QList<QByteArray> lines;
  bool ready = false;
};

// Takes 127.0.0.1:port whenever it is free, serves it for `hold` ms and lets it go again: "own" answers
// each request as the agent would, "other" only prints what came.
constexpr const char* kFlapper = R"(
import select, socket, sys, time
port, role, hold = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]) / 1000
print('READY', flush=True)
while True:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(('127.0.0.1', port))
        # Both may bind while neither listens yet: the second to listen fails.
        s.listen(64)
    except OSError:
        s.close()
        time.sleep(0.0002)
        continue
    end = time.monotonic() + hold
    while time.monotonic() < end:
        if not select.select([s], [], [], max(0, end - time.monotonic()))[0]:
            continue
        c, _ = s.accept()
        c.settimeout(1)
        try:
            data = c.recv(65536)
        except OSError:
            data = b''
        print('CONN ' + repr(data), flush=True)
        if role == 'own' and data:
            c.sendall(b'HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\n{}')
        c.close()
    s.close()
    time.sleep(0.001)
)";

// Listens on [::]:port for IPv6 only, as another user may beside the agent's 127.0.0.1:port.
constexpr const char* kV6Only = R"(
import socket, sys
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind(('::', int(sys.argv[1])))
s.listen(64)
print('READY', flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(1)
    try:
        data = c.recv(65536)
    except OSError:
        data = b''
    print('CONN ' + repr(data), flush=True)
    c.close()
)";

quint16 freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  return probe.serverPort();
}

// Status requests one after another, each started when the last has its answer, as the app's own client
// makes them.
struct Caller {
  std::shared_ptr<HostApi> api;
  int answered = 0, failed = 0, foreign = 0;
  bool inFlight = false;
  void step() {
    if (inFlight) return;
    inFlight = true;
    api->status([this](HostApi::Json s) {
      inFlight = false;
      if (s) {
        ++answered;
      } else {
        ++failed;
        foreign += api->lastError().startsWith("başka bir kullanıcının dinleyicisi");
      }
    });
  }
  // Runs calls until `enough` holds or `most` calls were made.
  bool until(const std::function<bool()>& enough, int most) {
    const int start = answered + failed;
    spinUntil([&] {
      if (inFlight) return false;
      if (enough() || answered + failed - start >= most) return true;
      step();
      return false;
    }, 300000);
    return enough();
  }
};

// Time that stands still: the start's waits end when the agent answers, however long a loaded machine
// takes, and the test's own bound ends a wait for one that never does.
class StillClock : public Clock {
 public:
  qint64 nowMs() override { return 0; }
  void after(int ms, std::function<void()> f) override { QTimer::singleShot(ms, std::move(f)); }
};

class OtherUser : public testing::AppFolders {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
    ASSERT_NO_FATAL_FAILURE(AppFolders::SetUp());
  }
  void TearDown() override {
    Clock::setInstance(nullptr);
    HostProcess::setInstance(nullptr);
    qunsetenv("XDG_CONFIG_HOME");
    AppFolders::TearDown();
  }
};

// The port changes hands between a listener of this user and one of another user every few
// milliseconds, while the app's own client asks for the status back to back: whatever the table showed a
// moment before, the other user's listener gets connections but no byte of a request, and no token.
TEST_F(OtherUser, AListenerThatFlapsWithAnotherUsersGetsNothing) {
  const quint16 port = freePort();
  Script own(std::nullopt, kFlapper, {QString::number(port), "own", "3"});
  Script other(65534, kFlapper, {QString::number(port), "other", "3"});
  ASSERT_TRUE(own.ready && other.ready) << "setpriv or python3 did not start";
  Caller calls{std::make_shared<HostApi>(port, "flap-token-0123456789")};
  // Enough calls that the other listener has had its share of connections and this user's answered many.
  const bool met = calls.until([&] { return other.connections() >= 50 && calls.answered >= 50; }, 5000);
  own.stop();
  other.stop();
  const int made = calls.answered + calls.failed;
  std::cout << "[ figures  ] " << made << " status calls: " << calls.answered << " answered by this user's listener, "
            << other.connections() << " connections reached the other user's, which got " << other.requests()
            << " requests and " << other.tokens("flap-token-0123456789") << " tokens\n";
  EXPECT_EQ(other.tokens("flap-token-0123456789"), 0);
  EXPECT_EQ(other.requests(), 0);
  EXPECT_TRUE(met) << "the port did not change hands often enough to be a test";
  EXPECT_GT(calls.foreign, 0);
  EXPECT_TRUE(log().contains("yerel API: 127.0.0.1:" + QString::number(port) +
                             " başka bir kullanıcının (uid 65534) dinleyicisinde; istek ve jeton gönderilmedi"));
  EXPECT_FALSE(log().contains("flap-token")) << "no token in the log";
}

// The system's process side with the agent started as a child of the test, and no service.
class ChildHost : public SystemHostProcess {
 public:
  explicit ChildHost(QProcessEnvironment env) : env_(std::move(env)) {}
  ~ChildHost() override { end(); }
  bool serviceRunning() override { return false; }
  QString hostExecutable() override { return ZELK_HOST_BIN; }
  bool startDetached(const QString& program) override {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env_);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    p->start(program, {});
    if (!p->waitForStarted()) return false;
    agents.push_back(std::move(p));
    return true;
  }
  QProcess* latest() { return agents.empty() ? nullptr : agents.back().get(); }
  void end() {
    for (auto& p : agents) {
      p->kill();
      p->waitForFinished();
    }
  }
  std::vector<std::unique_ptr<QProcess>> agents;

 private:
  QProcessEnvironment env_;
};

// The real agent on 127.0.0.1:21119 with another user's IPv6-only listener on [::]:21119 beside it, and a
// binder of that user spinning on 127.0.0.1:21119 each time the agent is killed: the app keeps reaching and
// managing its agent (status, a change, a restart through the controller), and neither listener of the
// other user gets a byte.
TEST_F(OtherUser, TheRealAgentStaysManagedBesideAnotherUsersListeners) {
  qunsetenv("APPDATA");
  qunsetenv("ZELK_CONFIG_DIR");
  qputenv("XDG_CONFIG_HOME", (dir_.path() + "/config").toUtf8());
  Script v6(65534, kV6Only, {QString::number(HostApi::kDefaultPort)});
  ASSERT_TRUE(v6.ready) << "setpriv or python3 did not start";
  auto* host = new ChildHost(testing::agentEnvironment(dir_.path()));
  HostProcess::setInstance(std::unique_ptr<HostProcess>(host));
  Clock::setInstance(std::make_unique<StillClock>());

  HostController ctl(false);
  std::optional<bool> started;
  ctl.start([&](bool ok) { started = ok; });
  ASSERT_TRUE(spinUntil([&] { return started.has_value(); }, 180000));
  ASSERT_EQ(started, true) << log().toStdString();
  EXPECT_TRUE(HostApi::hostProcessRunning()) << "the other user's listener does not hide the agent";
  std::optional<HostApi::Json> set;
  ctl.api->setConfig({{"fps", 24}}, [&](HostApi::Json r) { set = r; });
  ASSERT_TRUE(spinUntil([&] { return set.has_value(); }));
  EXPECT_TRUE(*set && (*set)->value("ok").toBool());
  bool refreshed = false;
  ctl.refresh([&] { refreshed = true; });
  ASSERT_TRUE(spinUntil([&] { return refreshed; }));
  EXPECT_EQ(ctl.phase, HostPhase::running);
  EXPECT_EQ(ctl.status.value_or(QJsonObject{}).value("fps").toInt(), 24);
  std::optional<bool> restarted;
  ctl.restart([&](bool ok) { restarted = ok; });
  ASSERT_TRUE(spinUntil([&] { return restarted.has_value(); }, 180000));
  EXPECT_EQ(restarted, true);
  EXPECT_EQ(ctl.phase, HostPhase::running);

  // The agent killed under a stream of status calls, with the other user taking the port the moment it is
  // free; the agent is started again each round.
  const QByteArray token = ctl.api->token().toUtf8();
  constexpr int kRounds = 3;
  int answeredWhileUp = 0, spinnerConnections = 0, spinnerRequests = 0, spinnerTokens = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      std::optional<bool> again;
      ctl.start([&](bool ok) { again = ok; });
      ASSERT_TRUE(spinUntil([&] { return again.has_value(); }, 180000));
      ASSERT_EQ(again, true) << log().toStdString();
    }
    Script spinner(65534, kFlapper, {QString::number(HostApi::kDefaultPort), "other", "20"});
    ASSERT_TRUE(spinner.ready);
    Caller calls{ctl.api};
    EXPECT_TRUE(calls.until([&] { return calls.answered >= 20; }, 200));
    EXPECT_EQ(calls.foreign, 0) << "the agent holds its port: no call meets the other user";
    answeredWhileUp += calls.answered;
    host->latest()->kill();
    calls.until([&] { return spinner.connections() >= 10; }, 300);
    host->latest()->waitForFinished();
    spinner.stop();
    spinnerConnections += spinner.connections();
    spinnerRequests += spinner.requests();
    spinnerTokens += spinner.tokens(token);
  }
  v6.stop();
  std::cout << "[ figures  ] " << answeredWhileUp << " calls answered by the agent; the spinning binder took "
            << spinnerConnections << " connections, got " << spinnerRequests << " requests and " << spinnerTokens
            << " tokens; the IPv6-only listener took " << v6.connections() << " connections\n";
  EXPECT_EQ(spinnerTokens, 0);
  EXPECT_EQ(spinnerRequests, 0);
  EXPECT_EQ(v6.connections(), 0) << "a connection to 127.0.0.1 never reaches an IPv6-only listener";
}

// A start that fails because another user holds the local API's port says so, with the port and the user.
TEST_F(OtherUser, AFailedStartNamesTheUserHoldingThePort) {
  const quint16 port = freePort();
  Script other(65534, kFlapper, {QString::number(port), "other", "3600000"});
  ASSERT_TRUE(other.ready);
  ASSERT_TRUE(spinUntil([&] { return !loopbackListeners(port).value_or(QList<TcpSocketRow>{}).isEmpty(); }));
  write(config(), "{\"api_port\":" + QByteArray::number(port) + ",\"api_token\":\"t\"}");
  HostApi::lastStart = {StartAttempt::started, "/x/zelk-host"};
  HostApi::lastProblem = HostProblem::notRunning;
  HostProcess::setInstance(std::make_unique<ChildHost>(QProcessEnvironment()));
  StartFailure expected;
  expected.kind = StartFailure::portTaken;
  expected.port = port;
  expected.uid = 65534;
  EXPECT_EQ(diagnoseStartFailure(), expected);
  EXPECT_EQ(startFailureText(S("en"), expected),
            "Port " + QString::number(port) + " is held by a program of another user (uid 65534).");
}

}  // namespace
}  // namespace zelk::app

