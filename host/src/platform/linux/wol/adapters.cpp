#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/linux/wol/route_table.hpp"
#include "platform/wol.hpp"

namespace zelk::platform {
namespace linux_net {

std::map<std::string, std::string> default_gateways(std::string_view route_table) {
  std::map<std::string, std::string> out;
  std::istringstream lines{std::string(route_table)};
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    auto hex = [](const std::string& s, std::uint32_t& v) {
      if (s.size() != 8 || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) return false;
      v = static_cast<std::uint32_t>(std::stoul(s, nullptr, 16));
      return true;
    };
    std::uint32_t d = 0, g = 0, m = 0;
    if (!hex(dest, d) || !hex(gateway, g) || !hex(mask, m)) continue;
    if (d != 0 || m != 0 || out.contains(iface)) continue;
    // The kernel prints the address as the host-order number of its network-order bytes.
    in_addr a{};
    std::memcpy(&a.s_addr, &g, sizeof g);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    out.emplace(iface, text);
  }
  return out;
}

}  // namespace linux_net

namespace {

namespace fs = std::filesystem;

std::string read_first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string dotted(const sockaddr* sa) {
  if (!sa || sa->sa_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  return text;
}

// Fills in what only /sys knows: the link type, whether a device backs the interface and which.
void describe_from_sysfs(NetAdapter& a) {
  std::error_code ec;
  const fs::path base = fs::path("/sys/class/net") / a.name;
  // The class entry links to the device tree, whose path names the bus ("usb") or "virtual".
  fs::path device_path = fs::canonical(base, ec);
  if (ec) device_path = base;
  fs::path driver = fs::read_symlink(base / "device" / "driver", ec);
  a.description = device_path.string();
  if (!ec) {
    a.description += ' ';
    a.description += driver.filename().string();
  }
  a.physical = fs::exists(base / "device", ec);

  int arp_type = -1;
  try {
    arp_type = std::stoi(read_first_line(base / "type"));
  } catch (...) {
  }
  const bool wireless = fs::exists(base / "wireless", ec) || fs::exists(base / "phy80211", ec);
  if (arp_type == ARPHRD_ETHER) a.if_type = wireless ? kIfTypeWireless : kIfTypeEthernet;
  else if (arp_type == ARPHRD_LOOPBACK) a.if_type = kIfTypeLoopback;
  else a.if_type = kIfTypeOther;
}

}  // namespace

std::vector<NetAdapter> read_net_adapters() {
  std::vector<NetAdapter> adapters;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return adapters;
  auto find = [&](const char* name) -> NetAdapter& {
    auto it = std::find_if(adapters.begin(), adapters.end(), [&](const NetAdapter& a) { return a.name == name; });
    if (it != adapters.end()) return *it;
    NetAdapter& a = adapters.emplace_back();
    a.name = name;
    return a;
  };
  // Link entries come first, in interface-index order, so the list keeps the system's order.
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name || !it->ifa_addr) continue;
    NetAdapter& a = find(it->ifa_name);
    a.up = a.up || (it->ifa_flags & IFF_UP);
    if (it->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      a.hw_addr.assign(ll->sll_addr, ll->sll_addr + std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr));
    } else if (it->ifa_addr->sa_family == AF_INET && a.ip.empty()) {
      a.ip = dotted(it->ifa_addr);
      a.mask = dotted(it->ifa_netmask);
    }
  }
  freeifaddrs(list);

  // The calling thread's own table: /proc/net follows the main thread, which may sit in another namespace.
  std::ifstream route_file("/proc/thread-self/net/route");
  if (!route_file) route_file.open("/proc/net/route");
  std::stringstream route_text;
  route_text << route_file.rdbuf();
  const auto gateways = linux_net::default_gateways(route_text.str());
  for (NetAdapter& a : adapters) {
    describe_from_sysfs(a);
    if (auto g = gateways.find(a.name); g != gateways.end()) a.gateway = g->second;
  }
  return adapters;
}

}  // namespace zelk::platform
