// Sends real magic packets, so it runs only inside the namespaces of scripts/testenv/with-wolns: this
// process sits in one, the receivers on ports 9 and 7 in the peer namespace at the far end of a veth
// pair, and no packet can reach a real interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "core/applog.hpp"
#include "core/host_api.hpp"
#include "core/session.hpp"
#include "core/wake.hpp"
#include "zelk/rtc/runtime.hpp"
#include "own_agent.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

// The app log goes to a folder of the test's own, never the user's.
class LogToTemp : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("LOCALAPPDATA", dir_.path().toUtf8());
    AppLog::resetForTests();
  }

 private:
  QTemporaryDir dir_;
};
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogToTemp);

// (destination address, port, packet) -> number of packets seen.
using Counts = std::map<std::tuple<std::string, int, QByteArray>, int>;

class Receivers {
 public:
  bool open(const char* peerNs) {
    std::thread t([&] {
      const int ns = ::open(peerNs, O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
      for (int port : {9, 7}) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        fds_.push_back({fd, port});
      }
    });
    t.join();
    return fds_.size() == 2;
  }
  ~Receivers() {
    for (auto [fd, port] : fds_) ::close(fd);
  }

  // Waits for `expected` packets, then a little longer so that extra ones are seen too.
  Counts collect(int expected) {
    Counts counts;
    int total = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool settled = false;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      if (total >= expected && !settled) {
        settled = true;
        deadline = now + std::chrono::milliseconds(200);
      }
      std::vector<pollfd> pfds;
      for (auto [fd, port] : fds_) pfds.push_back({fd, POLLIN, 0});
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (poll(pfds.data(), pfds.size(), static_cast<int>(wait) + 1) <= 0) continue;
      for (auto [fd, port] : fds_) {
        for (;;) {
          char buf[256];
          char control[CMSG_SPACE(sizeof(in_pktinfo))];
          iovec iov{buf, sizeof buf};
          msghdr msg{};
          msg.msg_iov = &iov;
          msg.msg_iovlen = 1;
          msg.msg_control = control;
          msg.msg_controllen = sizeof control;
          const ssize_t n = recvmsg(fd, &msg, 0);
          if (n < 0) break;
          std::string dst = "?";
          for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
              in_pktinfo info;
              std::memcpy(&info, CMSG_DATA(c), sizeof info);
              char text[INET_ADDRSTRLEN];
              inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
              dst = text;
            }
          }
          ++counts[{dst, port, QByteArray(buf, static_cast<qsizetype>(n))}];
          ++total;
        }
      }
    }
    return counts;
  }

 private:
  std::vector<std::pair<int, int>> fds_;
};

TextMap adapter(const char* mac, const char* ip, const char* bcast) {
  return TextMap{{{"mac", mac}, {"ip", ip}, {"bcast", bcast}}};
}

TEST(WakeNamespace, PacketsReachTheLimitedAndTheCheckedDirectedBroadcast) {
  const char* peer = std::getenv("ZELK_WOLNS_PEER");
  ASSERT_NE(peer, nullptr) << "run through scripts/testenv/with-wolns";
  Receivers receivers;
  ASSERT_TRUE(receivers.open(peer));

  SavedComputer c;
  c.target = "123456789";
  // The second adapter claims the other subnet's broadcast, which does not fit its address: only the
  // limited broadcast may carry its packet.
  c.wol = {adapter("0a:1b:2c:3d:4e:5f", "198.51.100.7", "198.51.100.255"),
           adapter("0a:1b:2c:3d:4e:60", "198.51.100.9", "203.0.113.255")};
  OpenSessions tabs;
  std::optional<WakeResult> r;
  wakeComputer(c, tabs, [&](WakeResult w) { r = w; });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->sentLocal);
  EXPECT_EQ(r->relayCount, 0);
  EXPECT_TRUE(r->sameNetwork);  // this namespace holds 198.51.100.1
  EXPECT_EQ(r->label, "198.51.100.x");

  const QByteArray p1 = magicPacket("0a1b2c3d4e5f"), p2 = magicPacket("0a1b2c3d4e60");
  ASSERT_EQ(p1.size(), 102);
  Counts want;
  for (int port : {9, 7}) {
    want[{"255.255.255.255", port, p1}] = 1;
    want[{"198.51.100.255", port, p1}] = 1;
    want[{"255.255.255.255", port, p2}] = 1;
  }
  EXPECT_EQ(receivers.collect(6), want);

  // Seen from the second subnet only, the computer is on another network.
  c.wol = {adapter("0a:1b:2c:3d:4e:5f", "192.0.2.7", "192.0.2.255")};
  wakeComputer(c, tabs, [&](WakeResult w) { r = w; });
  EXPECT_FALSE(r->sameNetwork);
  EXPECT_EQ(r->label, "192.0.2.x");
  receivers.collect(2);
}

// The whole road of a relayed wake: a viewer session of the app core connected to the real agent in
// direct mode is a tab's wake operation, wakeComputer asks it, and the agent's own sender puts the
// packets on this namespace's network.
TEST(WakeNamespace, WakeThroughAConnectedHostReachesTheNetwork) {
  const char* peer = std::getenv("ZELK_WOLNS_PEER");
  ASSERT_NE(peer, nullptr) << "run through scripts/testenv/with-wolns";
  using testing::spinUntil;
  testing::app();
  ASSERT_TRUE(rtc::initialize());
  Receivers receivers;
  ASSERT_TRUE(receivers.open(peer));

  testing::OwnAgent agent;
  const QString agentError = agent.start(ZELK_HOST_BIN, {{"LOCALAPPDATA", agent.dir.path() + "/host-local"}});
  ASSERT_TRUE(agentError.isEmpty()) << agentError.toStdString();
  std::shared_ptr<HostApi> api = agent.api;
  bool passwordSet = false;
  api->setPassword(QString("uzun-parola-1"), [&](HostApi::Json r) { passwordSet = r && r->value("ok").toBool(); });
  ASSERT_TRUE(spinUntil([&] { return passwordSet; }));

  const Target hostTarget = Target::direct("127.0.0.1", 21118);
  RemoteSession session("uzun-parola-1", Quality::low, "", hostTarget);
  OpenSessions tabs;
  tabs.open(hostTarget);
  const int tab = tabs.sessions().front().id;
  tabs.setWake(tab, [&session](const QString& mac, const std::optional<QString>& bcast, std::function<void(bool)> done) {
    session.wake(mac, bcast, std::move(done));
  });
  QObject::connect(&session, &RemoteSession::changed,
                   [&] { tabs.update(tab, session.state() == SessionState::connected, session.hostName()); });
  session.start();
  ASSERT_TRUE(spinUntil([&] { return session.state() != SessionState::connecting &&
                                      session.state() != SessionState::authenticating; }, 30000));
  ASSERT_EQ(session.state(), SessionState::connected) << session.error().value_or("").toStdString();

  SavedComputer c;
  c.target = "987654321";
  c.wol = {adapter("0a-1b-2c-3d-4e-61", "198.51.100.40", "198.51.100.255")};
  // Nothing leaves this process itself: every packet the receivers see was sent by the agent.
  WakeDeps deps = WakeDeps::system();
  int localSends = 0;
  deps.send = [&](const QByteArray&, const QStringList&, QString&) { return ++localSends, false; };
  std::optional<WakeResult> r;
  wakeComputer(c, tabs, [&](WakeResult w) { r = w; }, deps);
  ASSERT_TRUE(spinUntil([&] { return r.has_value(); }, 15000));
  EXPECT_EQ(localSends, 1);
  EXPECT_FALSE(r->sentLocal);
  EXPECT_EQ(r->relayCount, 1);

  const QByteArray packet = magicPacket("0A:1B:2C:3D:4E:61");
  const Counts seen = receivers.collect(4);
  for (int port : {9, 7}) {
    EXPECT_EQ(seen.count({"255.255.255.255", port, packet}), 1u) << port;
    EXPECT_EQ(seen.count({"198.51.100.255", port, packet}), 1u) << port;
  }
  for (const auto& [key, n] : seen) EXPECT_EQ(std::get<2>(key), packet);

  // This namespace's only adapters are a loopback and a veth pair: software, so nothing here can wake it.
  EXPECT_EQ(HostApi::wolReady(), std::optional<bool>(false));
  std::optional<std::optional<bool>> asked;
  HostApi::wolReady([&](std::optional<bool> ready) { asked = ready; });
  EXPECT_FALSE(asked) << "answered later, on this thread";
  ASSERT_TRUE(spinUntil([&] { return asked.has_value(); }));
  EXPECT_EQ(*asked, std::optional<bool>(false));

  // The computer that is itself the connected host is never asked to wake.
  c.target = hostTarget.target;
  r.reset();
  wakeComputer(c, tabs, [&](WakeResult w) { r = w; }, deps);
  ASSERT_TRUE(spinUntil([&] { return r.has_value(); }));
  EXPECT_EQ(r->relayCount, 0);

  bool closed = false;
  session.close([&] { closed = true; });
  EXPECT_TRUE(spinUntil([&] { return closed; }));
  session.dispose();
  qunsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace zelk::app
