// Sends real magic packets, so it runs only inside the namespaces of scripts/testenv/with-wolns: this
// process sits in one, the receivers on ports 9 and 7 in the peer namespace at the other end of a veth
// pair, and no packet can reach a real interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "log/log.hpp"
#include "wol/rules.hpp"
#include "wol/setup.hpp"
#include "zelk/testing/namespace_receivers.hpp"

namespace zelk::wol {
namespace {

// What the receivers saw: (destination address, port) -> number of packets.
using Counts = std::map<std::pair<std::string, int>, int>;

class Receivers {
 public:
  bool open(const char* peer_ns) { return receivers_.open(peer_ns, kPorts); }

  // Waits for `expected` packets, then a little longer so that extra ones are seen too. Every packet must
  // be `packet`.
  Counts collect(int expected, const MagicPacket& packet) {
    Counts counts;
    for (const auto& d : receivers_.collect(expected)) {
      EXPECT_EQ(std::vector<std::uint8_t>(d.bytes.begin(), d.bytes.end()),
                std::vector<std::uint8_t>(packet.begin(), packet.end()));
      ++counts[{d.to, d.port}];
    }
    return counts;
  }

 private:
  zelk::testing::NamespaceReceivers receivers_;
};

class LogLines {
 public:
  LogLines() {
    log::set_sink_for_tests([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(target) + " " + std::string(message));
    });
  }
  ~LogLines() { log::set_sink_for_tests(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const MacBytes kMac{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
constexpr const char* kNet1 = "198.51.100.255";  // the veth's first subnet
constexpr const char* kNet2 = "203.0.113.255";   // its second one

class WolNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* peer = std::getenv("ZELK_WOLNS_PEER");
    ASSERT_NE(peer, nullptr) << "run through scripts/testenv/with-wolns";
    ASSERT_TRUE(receivers_.open(peer));
  }
  // Both ports, `times` packets each.
  static void expect_both_ports(Counts& want, const std::string& address, int times) {
    for (int port : kPorts) want[{address, port}] += times;
  }
  Receivers receivers_;
  LogLines log_;
};

TEST_F(WolNamespace, SystemListReadsTheNamespaceAndListsNoSoftwareAdapter) {
  const auto raw = platform::read_net_adapters();
  const platform::NetAdapter* veth = nullptr;
  for (const auto& a : raw)
    if (a.name == "zwol0") veth = &a;
  ASSERT_NE(veth, nullptr);
  EXPECT_EQ(veth->ip, "198.51.100.1");
  EXPECT_EQ(veth->mask, "255.255.255.0");
  EXPECT_EQ(veth->gateway, "198.51.100.2");
  EXPECT_EQ(veth->if_type, platform::kIfTypeEthernet);
  EXPECT_EQ(veth->hw_addr.size(), 6u);
  EXPECT_TRUE(veth->up);
  EXPECT_FALSE(veth->physical);
  EXPECT_NE(veth->description.find("virtual"), std::string::npos) << veth->description;
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw[0].name, "lo");
  EXPECT_EQ(raw[0].if_type, platform::kIfTypeLoopback);

  // Everything here is software-made, so the real send path has only the limited broadcast.
  EXPECT_TRUE(list_adapters().empty());
  EXPECT_TRUE(send_magic_packet("0a:1b:2c:3d:4e:5f"));
  Counts want;
  expect_both_ports(want, "255.255.255.255", 1);
  EXPECT_EQ(receivers_.collect(2, magic_packet(kMac)), want);
  EXPECT_EQ(log_.take(), std::vector<std::string>{"zelk_host::wol uyandırma paketi gönderildi (1 adres)"});
}

TEST_F(WolNamespace, DestinationsAndLogLines) {
  const WakeAdapter a1{"AA:AA:AA:AA:AA:01", "198.51.100.1", kNet1};
  const WakeAdapter a2{"AA:AA:AA:AA:AA:02", "203.0.113.1", kNet2};
  const WakeAdapter no_bcast{"AA:AA:AA:AA:AA:03", "203.0.113.1", ""};
  struct Row {
    const char* what;
    std::optional<std::string> given;
    std::vector<WakeAdapter> adapters;
    std::map<std::string, int> per_port;  // address -> packets on each port
    int addresses;                        // as the log line counts them
  };
  const Row rows[] = {
      {"nothing given, no adapters", std::nullopt, {}, {{"255.255.255.255", 1}}, 1},
      {"empty given is ignored", "", {}, {{"255.255.255.255", 1}}, 1},
      {"given equals the first adapter's: once", kNet1, {a1, a2},
       {{"255.255.255.255", 1}, {kNet1, 1}, {kNet2, 1}}, 3},
      {"given equals a later adapter's: twice", kNet2, {a1, a2},
       {{"255.255.255.255", 1}, {kNet1, 1}, {kNet2, 2}}, 4},
      {"adapter without bcast adds nothing", std::nullopt, {no_bcast, a1},
       {{"255.255.255.255", 1}, {kNet1, 1}}, 2},
      // Names are never looked up; the entry still counts as an address tried.
      {"a name is not resolved", "localhost", {}, {{"255.255.255.255", 1}}, 2},
      {"not a dotted address", "198.51.100.0255", {}, {{"255.255.255.255", 1}}, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(send_magic_packet("0A:1B:2C:3D:4E:5F", r.given, r.adapters));
    Counts want;
    int total = 0;
    for (const auto& [address, times] : r.per_port) {
      expect_both_ports(want, address, times);
      total += 2 * times;
    }
    EXPECT_EQ(receivers_.collect(total, magic_packet(kMac)), want);
    EXPECT_EQ(log_.take(),
              std::vector<std::string>{"zelk_host::wol uyandırma paketi gönderildi (" + std::to_string(r.addresses) +
                                       " adres)"});
  }
}

TEST_F(WolNamespace, EverySpellingSendsTheSamePacket) {
  for (const char* mac : {"0a-1b-2c-3d-4e-5f", "0A:1B:2C:3D:4E:5F", "0a1b.2c3d.4e5f", "zz0a1b2c3d4e5f"}) {
    SCOPED_TRACE(mac);
    EXPECT_TRUE(send_magic_packet(mac, std::nullopt, {}));
    Counts want;
    expect_both_ports(want, "255.255.255.255", 1);
    EXPECT_EQ(receivers_.collect(2, magic_packet(kMac)), want);  // checks every byte of every packet
  }
  EXPECT_EQ(log_.take().size(), 4u);
}

TEST_F(WolNamespace, UnusableMacSendsAndLogsNothing) {
  for (const char* mac : {"0A:1B:2C:3D:4E", "0A:1B:2C:3D:4E:5F:1", "", "not a mac"})
    EXPECT_FALSE(send_magic_packet(mac, kNet1, {})) << mac;
  EXPECT_EQ(receivers_.collect(0, magic_packet(kMac)), Counts{});
  EXPECT_TRUE(log_.take().empty());
}

TEST_F(WolNamespace, NoRouteAnywhereIsFalseButStillLogged) {
  // A namespace of this thread's own with only a downed loopback: every send fails.
  bool sent = true;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare: " << std::strerror(errno);
      return;
    }
    sent = send_magic_packet("0A:1B:2C:3D:4E:5F", std::string(kNet1), {});
  });
  t.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(log_.take(), std::vector<std::string>{"zelk_host::wol uyandırma paketi gönderildi (2 adres)"});
  EXPECT_EQ(receivers_.collect(0, magic_packet(kMac)), Counts{});
}

TEST_F(WolNamespace, SetupAsksTheRealEthtoolAndLeavesAnAdapterThatCannotWake) {
  // The veth posing as a wired card: ethtool reports no wake modes for it, so nothing is switched or written.
  platform::NetAdapter veth;
  for (const auto& a : platform::read_net_adapters())
    if (a.name == "zwol0") veth = a;
  ASSERT_EQ(veth.name, "zwol0");
  veth.physical = true;
  veth.description = "pci";
  char pattern[] = "/tmp/zelk-wolns-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::vector<std::vector<std::string>> commands;
  SetupEnv env;
  env.root = pattern;
  env.run = [&](const std::vector<std::string>& argv) {
    commands.push_back(argv);
    return platform::run_process(argv);
  };
  const Status st = enable_adapters({veth}, env);
  EXPECT_TRUE(st) << st.error().chain();
  EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{{"/usr/sbin/ethtool", "zwol0"}}));
  EXPECT_TRUE(std::filesystem::is_empty(pattern));
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace zelk::wol
