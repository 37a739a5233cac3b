#include <gtest/gtest.h>

#include "core/wake.hpp"
#include "log_to_temp.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogToTemp);

TextMap adapter(const char* mac, const char* ip, const char* bcast) {
  TextMap m;
  if (mac) m.entries.emplace_back("mac", mac);
  if (ip) m.entries.emplace_back("ip", ip);
  if (bcast) m.entries.emplace_back("bcast", bcast);
  return m;
}

quint32 ip(const char* text) { return *_ipv4(text); }

TEST(Wake, MagicPacketFromAnySpellingOfTheMac) {
  const QByteArray p = magicPacket("0a:1b:2c:3d:4e:5f");
  ASSERT_EQ(p.size(), 102);
  EXPECT_EQ(p.left(6), QByteArray(6, '\xff'));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p.mid(6 + 6 * i, 6), QByteArray("\x0a\x1b\x2c\x3d\x4e\x5f", 6));
  EXPECT_EQ(magicPacket("0A-1B-2C-3D-4E-5F"), p);
  EXPECT_EQ(magicPacket("0a1b2c3d4e5f"), p);
  EXPECT_TRUE(magicPacket("0a1b2c3d4e5").isEmpty());
  EXPECT_TRUE(magicPacket("0a1b2c3d4e5f0").isEmpty());
  EXPECT_TRUE(magicPacket("").isEmpty());
}

TEST(Wake, HostBitsAndNetworkLabels) {
  struct Case {
    const char* ip;
    const char* bcast;
    std::optional<int> bits;
    const char* label;
  };
  for (const Case& c : std::vector<Case>{
           {"192.168.1.20", "192.168.1.255", 8, "192.168.1.x"},  // n = 9 fits too; the whole octet wins
           {"10.0.0.5", "10.0.0.7", 2, "10.0.0.x"},
           {"10.1.2.3", "10.1.255.255", 16, "10.1.x.x"},
           {"10.1.2.3", "10.255.255.255", 24, "10.x.x.x"},
           {"172.16.5.9", "172.16.7.255", 10, "172.16.x.x"},  // n = 11 fits too; no whole octet: the smallest
           {"192.168.1.20", "192.168.2.255", std::nullopt, "192.168.1.20"},
           {"192.168.1.20", "255.255.255.255", std::nullopt, "192.168.1.20"},  // more than 24 bits
           {"192.168.1.20", "", std::nullopt, "192.168.1.20"},
           {"fe80::1", "192.168.1.255", std::nullopt, "fe80::1"},
           {"192.168.1.256", "192.168.1.255", std::nullopt, "192.168.1.256"},
       }) {
    EXPECT_EQ(hostBits(c.ip, c.bcast), c.bits) << c.ip << " " << c.bcast;
    EXPECT_EQ(networkLabel(c.ip, c.bcast), c.label) << c.ip << " " << c.bcast;
  }
}

TEST(Wake, LocalPacketsGoToTheLimitedBroadcastAndOnlyAConsistentDirectedOne) {
  const auto plan = localPlan({
      adapter("0a:1b:2c:3d:4e:5f", "192.168.1.20", "192.168.1.255"),  // consistent
      adapter("0a:1b:2c:3d:4e:60", "192.168.1.20", "8.8.8.8"),        // not this network's broadcast
      adapter("0a:1b:2c:3d:4e:61", nullptr, "192.168.1.255"),         // nothing to check it against
      adapter("0a:1b:2c:3d:4e:62", "10.0.0.7", "10.0.0.7"),           // the address itself
      adapter("0a:1b:2c:3d:4e", "192.168.1.20", "192.168.1.255"),     // no packet: skipped
      adapter(nullptr, "192.168.1.20", "192.168.1.255"),
      adapter("0a:1b:2c:3d:4e:63", "192.168.1.20", "host.example"),
  });
  ASSERT_EQ(plan.size(), 5u);
  EXPECT_EQ(plan[0].destinations, (QStringList{"255.255.255.255", "192.168.1.255"}));
  for (std::size_t i = 1; i < plan.size(); ++i) EXPECT_EQ(plan[i].destinations, QStringList{"255.255.255.255"});
  EXPECT_EQ(plan[1].packet, magicPacket("0a1b2c3d4e60"));
}

TEST(Wake, SameNetworkFromTheAdaptersAndThisComputersAddresses) {
  const std::vector<TextMap> home{adapter("0a1b2c3d4e5f", "192.168.1.20", "192.168.1.255")};
  struct Case {
    std::vector<TextMap> wol;
    std::optional<std::vector<quint32>> local;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {home, std::vector<quint32>{ip("192.168.1.77")}, true},
           {home, std::vector<quint32>{ip("10.0.0.2"), ip("192.168.2.5")}, false},
           {home, std::vector<quint32>{}, false},
           {home, std::nullopt, true},                              // the listing failed
           {{}, std::vector<quint32>{ip("10.0.0.2")}, true},        // nothing known
           {{adapter("0a1b2c3d4e5f", "192.168.1.20", "1.2.3.4")}, std::vector<quint32>{ip("10.0.0.2")}, true},
           {{adapter("0a1b2c3d4e5f", "10.0.0.5", "10.0.0.7")}, std::vector<quint32>{ip("10.0.0.6")}, true},
           {{adapter("0a1b2c3d4e5f", "10.0.0.5", "10.0.0.7")}, std::vector<quint32>{ip("10.0.0.9")}, false},
       }) {
    EXPECT_EQ(sameNetwork(c.wol, c.local), c.same);
  }
}

struct Sent {
  QByteArray packet;
  QStringList to;
};

WakeDeps fakeDeps(std::vector<Sent>& sent, bool ok, std::vector<quint32> local) {
  WakeDeps d;
  d.send = [&sent, ok](const QByteArray& p, const QStringList& to, QString& error) {
    sent.push_back({p, to});
    if (!ok) error = "Network is unreachable";
    return ok;
  };
  d.addresses = [local] { return std::optional(local); };
  return d;
}

TEST(Wake, WakesLocallyAndThroughEveryOtherConnectedHost) {
  SavedComputer c;
  c.target = "111111111";
  c.wol = {adapter("0a1b2c3d4e5f", "192.168.1.20", "192.168.1.255"), adapter("0a1b2c3d4e60", "", "")};

  OpenSessions tabs;
  std::vector<QString> asked;
  auto host = [&](const QString& name, bool answer) {
    return [&asked, name, answer](const QString& mac, const std::optional<QString>& bcast,
                                  std::function<void(bool)> done) {
      asked.push_back(name + " " + mac + " " + bcast.value_or("-"));
      done(answer);
    };
  };
  tabs.open(*Target::parse("111111111"));  // the computer itself: never asked
  tabs.open(*Target::parse("222222222"));  // connected, relays
  tabs.open(*Target::parse("333333333"));  // connected, refuses
  tabs.open(*Target::parse("444444444"));  // not connected
  for (int id : {1, 2, 3}) tabs.update(id, true, "");
  tabs.setWake(1, host("self", true));
  tabs.setWake(2, host("b", true));
  tabs.setWake(3, host("c", false));
  tabs.setWake(4, host("d", true));

  std::vector<Sent> sent;
  std::optional<WakeResult> r;
  wakeComputer(c, tabs, [&](WakeResult w) { r = w; }, fakeDeps(sent, true, {ip("10.9.9.9")}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->sentLocal);
  EXPECT_EQ(r->relayCount, 1);
  EXPECT_FALSE(r->sameNetwork);
  EXPECT_EQ(r->label, "192.168.1.x");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, (QStringList{"255.255.255.255", "192.168.1.255"}));
  EXPECT_EQ(sent[1].to, QStringList{"255.255.255.255"});
  EXPECT_EQ(asked, (std::vector<QString>{"b 0a1b2c3d4e5f 192.168.1.255", "b 0a1b2c3d4e60 -",
                                         "c 0a1b2c3d4e5f 192.168.1.255", "c 0a1b2c3d4e60 -"}));

  // A failing local send is no packet sent; the hosts are asked all the same.
  sent.clear();
  asked.clear();
  wakeComputer(c, tabs, [&](WakeResult w) { r = w; }, fakeDeps(sent, false, {ip("192.168.1.5")}));
  EXPECT_FALSE(r->sentLocal);
  EXPECT_TRUE(r->sameNetwork);
  EXPECT_EQ(asked.size(), 4u);
}

TEST(Wake, NothingToWakeSendsNothingAndAsksNobody) {
  SavedComputer c;
  c.target = "111111111";
  OpenSessions tabs;
  bool asked = false;
  tabs.open(*Target::parse("222222222"));
  tabs.update(1, true, "");
  tabs.setWake(1, [&](const QString&, const std::optional<QString>&, std::function<void(bool)> done) {
    asked = true;
    done(true);
  });
  std::vector<Sent> sent;
  std::optional<WakeResult> r;
  wakeComputer(c, tabs, [&](WakeResult w) { r = w; }, fakeDeps(sent, true, {ip("10.0.0.2")}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->sentLocal);
  EXPECT_EQ(r->relayCount, 0);
  EXPECT_TRUE(r->sameNetwork);
  EXPECT_EQ(r->label, "");
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(asked);
}

TEST(Wake, ATabClosedDuringTheRelayIsNotCalled) {
  SavedComputer c;
  c.target = "111111111";
  c.wol = {adapter("0a1b2c3d4e5f", "", "")};
  OpenSessions tabs;
  tabs.open(*Target::parse("222222222"));
  tabs.open(*Target::parse("333333333"));
  tabs.update(1, true, "");
  tabs.update(2, true, "");
  std::function<void(bool)> pending;
  bool secondCalled = false;
  tabs.setWake(1, [&](const QString&, const std::optional<QString>&, std::function<void(bool)> done) {
    pending = std::move(done);
  });
  tabs.setWake(2, [&](const QString&, const std::optional<QString>&, std::function<void(bool)> done) {
    secondCalled = true;
    done(true);
  });
  std::vector<Sent> sent;
  std::optional<WakeResult> r;
  wakeComputer(c, tabs, [&](WakeResult w) { r = w; }, fakeDeps(sent, true, {}));
  EXPECT_FALSE(r);
  tabs.close(2);
  pending(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->relayCount, 1);
  EXPECT_FALSE(secondCalled);
}

}  // namespace
}  // namespace zelk::app
