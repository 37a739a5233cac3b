// Whose listener the app talks to and which process it stops: the kernel's socket table read from
// fixture texts, then real listeners of this user and of another one, and the real agent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <deque>

#include "core/applog.hpp"
#include "core/host_api.hpp"
#include "core/host_controller.hpp"
#include "core/socket_table.hpp"
#include "fake_api.hpp"
#include "qt_app.hpp"
#include "real_host.hpp"

namespace zelk::app {
namespace {

using testing::spinUntil;

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr const char* kTcp6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// One table line as the kernel prints it (x86: each 32-bit word of the address in little-endian order).
QByteArray line(const char* local, const char* state, int uid, int inode) {
  return QByteArray("   0: ") + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
         QByteArray::number(uid) + "        0 " + QByteArray::number(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(SocketTable, ListenersThatALoopbackConnectionReaches) {
  // 21119 is 527F.
  struct Row {
    const char* what;
    bool v6;
    const char* local;
    const char* state;
    bool reached;
  };
  const Row rows[] = {
      {"127.0.0.1", false, "0100007F:527F", "0A", true},
      {"any IPv4 address", false, "00000000:527F", "0A", true},
      {"127.0.0.2: another loopback address", false, "0200007F:527F", "0A", false},
      {"a network address", false, "0501A8C0:527F", "0A", false},
      {"another port", false, "0100007F:5276", "0A", false},
      {"a connection, not a listener", false, "0100007F:527F", "01", false},
      {"any IPv6 address, which takes IPv4 too", true, "00000000000000000000000000000000:527F", "0A", true},
      {"IPv4-mapped 127.0.0.1", true, "0000000000000000FFFF00000100007F:527F", "0A", true},
      {"IPv4-mapped any address", true, "0000000000000000FFFF000000000000:527F", "0A", true},
      {"::1", true, "00000000000000000000000001000000:527F", "0A", false},
      {"IPv4-mapped 127.0.0.2", true, "0000000000000000FFFF00000200007F:527F", "0A", false},
      {"an IPv4 address in the IPv6 table", true, "0100007F:527F", "0A", false},
      {"an address that is not hex", false, "0100G07F:527F", "0A", false},
  };
  for (const Row& r : rows) {
    const QByteArray table = QByteArray(r.v6 ? kTcp6Header : kTcpHeader) + line(r.local, r.state, 1000, 4242);
    const QList<TcpSocketRow> found = loopbackListeners(table, r.v6, 21119);
    const QList<TcpSocketRow> expected = r.reached ? QList<TcpSocketRow>{{1000, 4242}} : QList<TcpSocketRow>{};
    EXPECT_EQ(found, expected) << r.what;
  }
  // Lines the table does not parse are skipped, the others still read; the header is never a socket.
  const QByteArray mixed = QByteArray(kTcpHeader) + "   1: 0100007F:527F 0A\n" + "garbage\n\n" +
                           line("0100007F:527F", "0A", 0, 7) + line("00000000:527F", "0A", 65534, 8);
  EXPECT_EQ(loopbackListeners(mixed, false, 21119), (QList<TcpSocketRow>{{0, 7}, {65534, 8}}));
  EXPECT_TRUE(loopbackListeners(kTcpHeader, false, 0x6C6F).isEmpty());
}

TEST(SocketTable, OnlyThisUsersAndRootsListenersAreTrusted) {
  const uid_t me = 1000;
  struct Row {
    const char* what;
    std::optional<QList<TcpSocketRow>> listeners;
    ApiListener::Owner owner;
    uid_t foreignUid;
  };
  const Row rows[] = {
      {"nobody listens", QList<TcpSocketRow>{}, ApiListener::none, 0},
      {"the table cannot be read", std::nullopt, ApiListener::unknown, 0},
      {"this user's agent", QList<TcpSocketRow>{{me, 1}}, ApiListener::trusted, 0},
      {"the service's agent", QList<TcpSocketRow>{{0, 1}}, ApiListener::trusted, 0},
      {"another user", QList<TcpSocketRow>{{1001, 1}}, ApiListener::foreign, 1001},
      {"another user beside this one's", QList<TcpSocketRow>{{me, 1}, {65534, 2}}, ApiListener::foreign, 65534},
  };
  for (const Row& r : rows) {
    const ApiListener got = judgeListeners(r.listeners, me);
    EXPECT_EQ(got.owner, r.owner) << r.what;
    EXPECT_EQ(got.foreignUid, r.foreignUid) << r.what;
  }
}

// A /proc of two processes of this user and one of another, with descriptors as the kernel links them.
TEST(SocketTable, HoldersAreFoundThroughTheirDescriptors) {
  QTemporaryDir proc;
  ASSERT_TRUE(proc.isValid());
  auto fd = [&](const char* pid, const char* n, const char* target) {
    QDir().mkpath(proc.path() + "/" + pid + "/fd");
    ASSERT_EQ(::symlink(target, QFile::encodeName(proc.path() + "/" + pid + "/fd/" + n).constData()), 0);
  };
  fd("10", "3", "socket:[555]");
  fd("10", "4", "/dev/null");
  fd("11", "0", "socket:[5555]");  // another socket whose number begins alike
  fd("12", "7", "socket:[555]");   // an inherited copy in a second process
  fd("abc", "3", "socket:[555]");  // not a process
  EXPECT_EQ(socketHolders(555, ::getuid(), proc.path()), (QList<pid_t>{10, 12}));
  EXPECT_TRUE(socketHolders(555, ::getuid() + 1, proc.path()).isEmpty()) << "only the given user's processes";
  EXPECT_TRUE(holdsSocket(11, 5555, proc.path()));
  EXPECT_FALSE(holdsSocket(11, 555, proc.path()));
  EXPECT_FALSE(holdsSocket(99, 555, proc.path()));
}

TEST(SocketTable, ThisProcessListenerInTheKernelsTable) {
  testing::app();
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  const auto found = loopbackListeners(server.serverPort());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1);
  EXPECT_EQ(found->at(0).uid, ::getuid());
  EXPECT_EQ(socketHolders(found->at(0).inode, ::getuid()), QList<pid_t>{::getpid()});
  EXPECT_EQ(HostApi::apiListener(server.serverPort()).owner, ApiListener::trusted);
  server.close();
  EXPECT_EQ(HostApi::apiListener(server.serverPort()).owner, ApiListener::none);
}

// Real waits, with time standing still so that no deadline passes on a slow machine, except the stop's
// grace, which is held until the test lets it run: an agent that does not end on SIGTERM by itself is
// never killed behind the test's back. The wait that the grace itself sets once it has run (the one after
// SIGKILL, of the same length) is a timer like any other.
class GraceHeldClock : public Clock {
 public:
  qint64 nowMs() override { return 0; }
  void after(int ms, std::function<void()> f) override {
    if (ms == SystemHostProcess::kStopGraceMs && !runningGrace_) {
      held.push_back(std::move(f));
    } else {
      QTimer::singleShot(ms, std::move(f));
    }
  }
  // Lets the oldest held grace run out.
  void runGrace() {
    auto grace = std::move(held.front());
    held.pop_front();
    runningGrace_ = true;
    grace();
    runningGrace_ = false;
  }
  std::deque<std::function<void()>> held;

 private:
  bool runningGrace_ = false;
};

// The system's process side, with the agent started as a child of the test and no service.
class ChildHostProcess : public SystemHostProcess {
 public:
  ChildHostProcess(QProcess* child, QProcessEnvironment env) : child_(child), env_(std::move(env)) {}
  bool serviceRunning() override { return false; }
  QString hostExecutable() override { return ZELK_HOST_BIN; }
  bool startDetached(const QString& program) override {
    child_->setProcessEnvironment(env_);
    child_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child_->start(program, {});
    return child_->waitForStarted();
  }

 private:
  QProcess* child_;
  QProcessEnvironment env_;
};

// A listener on 127.0.0.1 in a process of its own (as `uid` when given): prints its port, then one line
// per connection with what the connection brought. With `stubborn` it prints "TERM" on SIGTERM and runs on.
class Listener {
 public:
  explicit Listener(std::optional<uid_t> uid, bool stubborn = false) {
    static const char* kCode = R"(
import signal, socket, sys
if sys.argv[1] == 'stubborn':
    signal.signal(signal.SIGTERM, lambda *a: print('TERM', flush=True))
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    print(repr(c.recv(65536)), flush=True)
    c.sendall(b'HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\n{}')
    c.close()
)";
    QStringList args{"-I", "-c", kCode, stubborn ? "stubborn" : "plain"};
    if (uid) {
      const QString id = QString::number(*uid);
      args.prepend("/usr/bin/python3");
      args = QStringList{"--reuid=" + id, "--regid=" + id, "--clear-groups"} + args;
      process.start("/usr/bin/setpriv", args);
    } else {
      process.start("/usr/bin/python3", args);
    }
    process.waitForStarted();
    spinUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, 60000);
    port = static_cast<quint16>(process.readLine().trimmed().toUInt());
  }
  ~Listener() {
    process.kill();
    process.waitForFinished();
  }
  // What came in before a connection of the test's own: connections are taken in order, so every
  // earlier one is printed by the time the test's shows.
  QList<QByteArray> receivedBeforeProbe() {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(probe.waitForConnected(10000));
    probe.write("PROBE\r\n\r\n");
    probe.flush();
    QList<QByteArray> lines;
    EXPECT_TRUE(spinUntil([&] {
      while (process.canReadLine()) lines.append(process.readLine().trimmed());
      return !lines.isEmpty() && lines.last().contains("PROBE");
    }, 30000));
    if (!lines.isEmpty()) lines.removeLast();
    return lines;
  }
  QProcess process;
  quint16 port = 0;
};

class Listeners : public testing::AppFolders {
 protected:
  void TearDown() override {
    Clock::setInstance(nullptr);
    HostProcess::setInstance(nullptr);
    AppFolders::TearDown();
  }
  static QByteArray file(quint16 port, const char* token) {
    return "{\"api_port\":" + QByteArray::number(port) + ",\"api_token\":\"" + token + "\"}";
  }
  static HostApi::Json call(const std::function<void(HostApi::JsonCallback)>& f) {
    HostApi::Json out;
    bool done = false;
    f([&](HostApi::Json r) {
      out = std::move(r);
      done = true;
    });
    EXPECT_TRUE(spinUntil([&] { return done; }));
    return out;
  }
  static void stop() {
    bool done = false;
    SystemHostProcess().stopHosts([&] { done = true; });
    EXPECT_TRUE(spinUntil([&] { return done; }, 120000));
  }
};

// Another local user who took the local API's port while no agent held it gets neither a request nor
// the token, from any of the client's calls; the app shows no host rather than a foreign one, and has
// nothing to stop there.
TEST_F(Listeners, AnotherUsersListenerGetsNoRequest) {
  if (::getuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
  Listener other(65534);
  ASSERT_NE(other.port, 0) << "setpriv or python3 did not start";
  write(panel(), file(other.port, "panel-token"));
  write(config(), file(other.port, "config-token"));

  std::optional<std::shared_ptr<HostApi>> found;
  HostApi::discover([&](std::shared_ptr<HostApi> a) { found = std::move(a); });
  ASSERT_TRUE(spinUntil([&] { return found.has_value(); }));
  EXPECT_EQ(*found, nullptr);
  EXPECT_EQ(HostApi::lastProblem, HostProblem::notRunning);

  auto api = std::make_shared<HostApi>(other.port, "token");
  EXPECT_EQ(call([&](auto cb) { api->status(cb); }), std::nullopt);
  EXPECT_EQ(api->lastError(), "başka bir kullanıcının dinleyicisi (uid 65534)");
  EXPECT_EQ(call([&](auto cb) { api->setPassword(QString("uzun-parola-1"), cb); }), std::nullopt);
  EXPECT_EQ(call([&](auto cb) { api->setConfig({{"fps", 30}}, cb); }), std::nullopt);
  EXPECT_EQ(call([&](auto cb) { api->disconnect(cb); }), std::nullopt);
  EXPECT_EQ(call([&](auto cb) { api->requestServiceUpdate(cb); }), std::nullopt);
  std::optional<std::optional<QString>> temp;
  api->regenerateTempPassword([&](std::optional<QString> t) { temp = t; });
  ASSERT_TRUE(spinUntil([&] { return temp.has_value(); }));
  EXPECT_EQ(*temp, std::nullopt);

  HostController ctl(false);
  bool refreshed = false;
  ctl.refresh([&] { refreshed = true; });
  ASSERT_TRUE(spinUntil([&] { return refreshed; }));
  EXPECT_EQ(ctl.phase, HostPhase::stopped);
  EXPECT_FALSE(SystemHostProcess().hostProcessRunning());
  stop();

  // The client connects to learn who holds the other end, and leaves without a byte.
  const QList<QByteArray> received = other.receivedBeforeProbe();
  EXPECT_FALSE(received.isEmpty());
  EXPECT_EQ(received, QList<QByteArray>(received.size(), "b''")) << "no request reached the other user's listener";
  EXPECT_EQ(other.process.state(), QProcess::Running) << "not this app's to stop";
  const QString refused = "yerel API: 127.0.0.1:" + QString::number(other.port) +
                          " başka bir kullanıcının (uid 65534) dinleyicisinde; istek ve jeton gönderilmedi";
  EXPECT_EQ(log().count(refused), 1) << "logged once, not on every call:\n" << log().toStdString();
  EXPECT_FALSE(log().contains("token")) << "no token in the log";
}

// A restart stops the agent holding the listener that was checked, asked to end first, and starts one
// that answers; a process of the same user and name that holds no such listener is left alone.
TEST_F(Listeners, RestartStopsTheCheckedAgentGentlyAndNothingElse) {
  qunsetenv("APPDATA");
  qunsetenv("ZELK_CONFIG_DIR");
  qputenv("XDG_CONFIG_HOME", (dir_.path() + "/config").toUtf8());
  const QProcessEnvironment env = testing::agentEnvironment(dir_.path());
  QProcess first, second;
  first.setProcessEnvironment(env);
  first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  first.start(ZELK_HOST_BIN, {});
  ASSERT_TRUE(first.waitForStarted());
  ASSERT_NE(testing::waitForAgent(first), nullptr);
  const qint64 firstPid = first.processId();

  QDir().mkpath(dir_.path() + "/bin");
  const QString decoyPath = dir_.path() + "/bin/zelk-host";
  ASSERT_TRUE(QFile::copy("/bin/sleep", decoyPath));
  QProcess decoy;
  decoy.start(decoyPath, {"600"});
  ASSERT_TRUE(decoy.waitForStarted());

  auto* clock = new GraceHeldClock;
  Clock::setInstance(std::unique_ptr<Clock>(clock));
  HostProcess::setInstance(std::make_unique<ChildHostProcess>(&second, env));
  EXPECT_TRUE(HostApi::hostProcessRunning());
  HostController ctl(false);
  std::optional<bool> restarted;
  ctl.restart([&](bool ok) { restarted = ok; });
  ASSERT_TRUE(spinUntil([&] {
    return restarted.has_value() || (second.processId() != 0 && second.state() == QProcess::NotRunning);
  }, 180000));
  EXPECT_EQ(restarted, true);
  EXPECT_EQ(ctl.phase, HostPhase::running);
  EXPECT_EQ(first.state(), QProcess::NotRunning);
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit) << "ended by SIGTERM's orderly end, not killed";
  EXPECT_EQ(clock->held.size(), 1u) << "the grace never ran out";
  EXPECT_EQ(second.state(), QProcess::Running);
  EXPECT_EQ(decoy.state(), QProcess::Running) << "a process found by name is never signalled";
  EXPECT_TRUE(log().contains("host durduruluyor: süreç " + QString::number(firstPid) + " (SIGTERM)"));
  EXPECT_FALSE(log().contains("SIGKILL"));
  EXPECT_TRUE(log().contains("panel: yeniden başlatma sonucu HostPhase.running"));
  decoy.kill();
  decoy.waitForFinished();
  qunsetenv("XDG_CONFIG_HOME");
}

// An agent of this user that stays after SIGTERM is killed once the grace runs out.
TEST_F(Listeners, AnAgentThatStaysAfterSigtermIsKilled) {
  auto* clock = new GraceHeldClock;
  Clock::setInstance(std::unique_ptr<Clock>(clock));
  Listener own(std::nullopt, true);
  ASSERT_NE(own.port, 0);
  write(config(), file(own.port, "t"));
  const qint64 pid = own.process.processId();
  bool done = false;
  SystemHostProcess().stopHosts([&] { done = true; });
  QByteArray out;
  ASSERT_TRUE(spinUntil([&] {
    out += own.process.readAll();
    return out.contains("TERM") || own.process.state() == QProcess::NotRunning;
  }, 30000));
  EXPECT_FALSE(done);
  ASSERT_EQ(clock->held.size(), 1u);
  clock->runGrace();
  ASSERT_TRUE(spinUntil([&] { return done && own.process.state() == QProcess::NotRunning; }, 30000));
  EXPECT_TRUE(clock->held.empty()) << "the wait after SIGKILL is not the grace";
  EXPECT_EQ(own.process.exitStatus(), QProcess::CrashExit);
  EXPECT_TRUE(log().contains("host durduruluyor: süreç " + QString::number(pid) + " (SIGTERM)"));
  EXPECT_TRUE(log().contains("host süreci " + QString::number(pid) + " SIGTERM ile kapanmadı; SIGKILL"));
}

}  // namespace
}  // namespace zelk::app
