#include <gtest/gtest.h>

#include "wol/rules.hpp"

namespace zelk::wol {
namespace {

using platform::NetAdapter;

TEST(MagicPacket, EverySpellingGivesTheSamePacket) {
  const MacBytes want{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  for (const char* text : {"0a-1b-2c-3d-4e-5f", "0A:1B:2C:3D:4E:5F", "0a1b.2c3d.4e5f", "0a1b2c3d4e5f",
                           "zz0a1b2c3d4e5f", " 0A 1b:2C-3d.4E_5f\n", "0A:1B:2C:3D:4E:5F:"}) {
    const auto mac = parse_mac(text);
    ASSERT_TRUE(mac) << text;
    EXPECT_EQ(*mac, want) << text;
  }
  for (const char* text : {"0A:1B:2C:3D:4E", "0A:1B:2C:3D:4E:5F:6", "", "zzzzzzzzzzzz", "0A:1B:2C:3D:4E:5F:00"})
    EXPECT_FALSE(parse_mac(text)) << text;

  const MagicPacket packet = magic_packet(want);
  ASSERT_EQ(packet.size(), 102u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xff);
  for (std::size_t rep = 0; rep < 16; ++rep)
    for (std::size_t i = 0; i < 6; ++i) ASSERT_EQ(packet[6 + rep * 6 + i], want[i]) << rep << "/" << i;

  EXPECT_EQ(format_mac(want), "0A:1B:2C:3D:4E:5F");
}

TEST(Ipv4, StrictDottedReadingAndDirectedBroadcast) {
  struct Row {
    const char* ip;
    const char* mask;
    const char* bcast;
  };
  const Row rows[] = {
      {"192.168.1.20", "255.255.255.0", "192.168.1.255"},
      {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
      {"172.16.5.4", "255.255.240.0", "172.16.15.255"},
      {"198.51.100.7", "255.255.255.255", "198.51.100.7"},
      {"0.0.0.0", "0.0.0.0", "255.255.255.255"},
      {"192.168.1.20", "255.255.255", ""},      // mask not an address
      {"192.168.1.20", "garbage", ""},
      {"192.168.1.20", "", ""},
      {"192.168.1.20", "255.255.255.0 ", ""},  // trailing space: not read completely
      {"192.168.1.256", "255.255.255.0", ""},
      {"192.168.01.20", "255.255.255.0", ""},  // leading zero
      {"192.168.1.20.", "255.255.255.0", ""},
      {"192.168..20", "255.255.255.0", ""},
      {"1921.68.1.2", "255.255.255.0", ""},
      {"+1.2.3.4", "255.255.255.0", ""},
      {"192.168.1.20/24", "255.255.255.0", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(directed_broadcast(r.ip, r.mask), r.bcast) << r.ip << " " << r.mask;
  EXPECT_EQ(parse_ipv4("255.255.255.255"), 0xffffffffu);
  EXPECT_EQ(parse_ipv4("1.2.3.4"), 0x01020304u);
  EXPECT_FALSE(parse_ipv4("localhost"));
  EXPECT_FALSE(parse_ipv4("1.2.3"));
  EXPECT_FALSE(parse_ipv4("0x1.2.3.4"));
}

NetAdapter adapter(std::string description, int type, std::string ip, std::string mask, std::string gateway,
                   std::size_t hw_len = 6) {
  NetAdapter a;
  a.name = "if";
  a.description = std::move(description);
  a.if_type = type;
  for (std::size_t i = 0; i < hw_len; ++i) a.hw_addr.push_back(static_cast<std::uint8_t>(0xa0 + i));
  a.ip = std::move(ip);
  a.mask = std::move(mask);
  a.gateway = std::move(gateway);
  a.physical = true;
  a.up = true;
  return a;
}

TEST(WakeableAdapters, FilterTable) {
  constexpr int eth = platform::kIfTypeEthernet, wifi = platform::kIfTypeWireless;
  struct Row {
    NetAdapter in;
    const char* bcast;  // nullptr: not listed
  };
  const Row rows[] = {
      {adapter("Intel Wireless-AC", wifi, "192.168.1.20", "255.255.255.0", "192.168.1.1"), "192.168.1.255"},
      {adapter("Intel Wireless-AC", wifi, "192.168.1.20", "255.255.255.0", ""), nullptr},
      {adapter("Intel Wireless-AC", wifi, "192.168.1.20", "255.255.255.0", "0.0.0.0"), nullptr},
      {adapter("/sys/devices/pci0000:00/0000:00:1f.6/net/eno1 e1000e", eth, "10.0.0.5", "255.255.0.0", "10.0.0.1"),
       "10.0.255.255"},
      {adapter("Realtek PCIe", eth, "10.0.0.5", "not a mask", "10.0.0.1"), ""},  // listed, empty bcast
      {adapter("Realtek PCIe", eth, "", "", "10.0.0.1"), nullptr},
      {adapter("Realtek PCIe", eth, "0.0.0.0", "255.0.0.0", "10.0.0.1"), nullptr},
      {adapter("Realtek PCIe", 1, "10.0.0.5", "255.0.0.0", "10.0.0.1"), nullptr},        // other type
      {adapter("Realtek PCIe", 24, "10.0.0.5", "255.0.0.0", "10.0.0.1"), nullptr},       // loopback type
      {adapter("Realtek PCIe", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1", 8), nullptr},   // 8-byte address
      {adapter("Realtek PCIe", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1", 0), nullptr},
      {adapter("My VIRTUAL Adapter", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1"), nullptr},
      {adapter("/sys/devices/virtual/net/br0", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1"), nullptr},
      {adapter("TAP-Windows Adapter V9", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1"), nullptr},
      {adapter("tap-windows adapter", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1"), nullptr},
      {adapter("tap0 tun", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1"), "10.255.255.255"},  // "tap" without "-"
      {adapter("Remote NDIS based Internet Sharing", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1"), nullptr},
      {adapter("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/net/enx1 r8152", eth, "10.0.0.5", "255.0.0.0",
               "10.0.0.1"), nullptr},
      {adapter("Cisco VPN", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1"), nullptr},
      {adapter("Hyper-V", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1"), nullptr},
      {adapter("VMware Network", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1"), nullptr},
      {adapter("Bluetooth PAN", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1"), nullptr},
      {adapter("WAN Miniport (IP)", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1"), nullptr},
      {adapter("Loopback", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1"), nullptr},
  };
  for (const auto& r : rows) {
    const auto out = wakeable_adapters({r.in});
    if (!r.bcast) {
      EXPECT_TRUE(out.empty()) << r.in.description << " " << r.in.ip << " gw " << r.in.gateway;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << r.in.description;
    EXPECT_EQ(out[0], (WakeAdapter{"A0:A1:A2:A3:A4:A5", r.in.ip, r.bcast})) << r.in.description;
  }

  // The system's order is kept, and one unusable adapter does not hide the others.
  auto first = adapter("a", eth, "10.0.0.5", "255.0.0.0", "10.0.0.1");
  auto skipped = adapter("virtual", eth, "10.0.0.6", "255.0.0.0", "10.0.0.1");
  auto last = adapter("b", wifi, "192.168.1.20", "255.255.255.0", "192.168.1.1");
  last.hw_addr = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  EXPECT_EQ(wakeable_adapters({first, skipped, last}),
            (std::vector<WakeAdapter>{{"A0:A1:A2:A3:A4:A5", "10.0.0.5", "10.255.255.255"},
                                      {"0A:1B:2C:3D:4E:5F", "192.168.1.20", "192.168.1.255"}}));
}

TEST(Destinations, Table) {
  const WakeAdapter a{"A", "10.0.0.5", "10.255.255.255"};
  const WakeAdapter b{"B", "192.168.1.20", "192.168.1.255"};
  const WakeAdapter no_bcast{"C", "172.16.0.1", ""};
  using V = std::vector<std::string>;
  struct Row {
    std::optional<std::string> given;
    std::vector<WakeAdapter> adapters;
    V want;
  };
  const Row rows[] = {
      {std::nullopt, {}, V{"255.255.255.255"}},
      {"", {}, V{"255.255.255.255"}},
      {"", {a}, V{"255.255.255.255", "10.255.255.255"}},
      {"10.255.255.255", {a, b}, V{"255.255.255.255", "10.255.255.255", "192.168.1.255"}},  // neighbour repeat
      {"192.168.1.255", {a, b}, V{"255.255.255.255", "192.168.1.255", "10.255.255.255", "192.168.1.255"}},
      {"255.255.255.255", {}, V{"255.255.255.255"}},
      {std::nullopt, {a, a, b}, V{"255.255.255.255", "10.255.255.255", "192.168.1.255"}},
      {std::nullopt, {a, no_bcast, a}, V{"255.255.255.255", "10.255.255.255"}},  // empty bcast is not an entry
      {"wol.example", {a}, V{"255.255.255.255", "wol.example", "10.255.255.255"}},
  };
  for (const auto& r : rows) EXPECT_EQ(destinations(r.given, r.adapters), r.want) << r.given.value_or("<none>");
}

}  // namespace
}  // namespace zelk::wol
