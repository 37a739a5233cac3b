#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cctype>

#include "log/log.hpp"
#include "wol/rules.hpp"

namespace zelk::wol {
namespace {

constexpr const char* kTarget = "zelk_host::wol";

// Matched against the lower-cased description; they keep software, tunnel and plug-in adapters out.
constexpr std::string_view kExcludedWords[] = {"remote ndis", "usb",     "virtual",   "vpn",          "tap-",
                                               "hyper-v",     "vmware",  "bluetooth", "wan miniport", "loopback"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string dotted(std::uint32_t v) {
  return cat(v >> 24, '.', (v >> 16) & 0xff, '.', (v >> 8) & 0xff, '.', v & 0xff);
}

}  // namespace

std::optional<MacBytes> parse_mac(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (hex_value(c) >= 0) digits += c;
  if (digits.size() != 12) return std::nullopt;
  MacBytes mac{};
  for (std::size_t i = 0; i < mac.size(); ++i)
    mac[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  return mac;
}

MagicPacket magic_packet(const MacBytes& mac) {
  MagicPacket packet{};
  std::fill_n(packet.begin(), 6, 0xff);
  for (std::size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), packet.begin() + 6 + 6 * i);
  return packet;
}

std::string format_mac(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ':';
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    unsigned part = 0;
    while (i < text.size() && i - start < 4 && text[i] >= '0' && text[i] <= '9') part = part * 10 + (text[i++] - '0');
    const std::size_t len = i - start;
    // Leading zeros are refused: some readers take them as octal, so their meaning is unclear.
    if (len == 0 || len > 3 || part > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    value = (value << 8) | part;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return value;
}

std::string directed_broadcast(std::string_view ip, std::string_view mask) {
  if (ip.size() > 15 || mask.size() > 15) return {};
  const auto a = parse_ipv4(ip);
  const auto m = parse_ipv4(mask);
  if (!a || !m) return {};
  return dotted(*a | ~*m);
}

bool description_has_any(std::string_view description, std::span<const std::string_view> words) {
  std::string lower(description);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::vector<WakeAdapter> wakeable_adapters(const std::vector<platform::NetAdapter>& adapters) {
  std::vector<WakeAdapter> out;
  for (const auto& a : adapters) {
    if (description_has_any(a.description, kExcludedWords)) continue;
    if ((a.if_type != platform::kIfTypeEthernet && a.if_type != platform::kIfTypeWireless) || a.hw_addr.size() != 6)
      continue;
    // Without a default gateway the adapter is not on a network a viewer could reach it through.
    if (a.ip.empty() || a.ip == "0.0.0.0" || a.gateway.empty() || a.gateway == "0.0.0.0") continue;
    out.push_back({format_mac(a.hw_addr), a.ip, directed_broadcast(a.ip, a.mask)});
  }
  return out;
}

std::vector<std::string> destinations(const std::optional<std::string>& given,
                                      const std::vector<WakeAdapter>& adapters) {
  std::vector<std::string> out{kLimitedBroadcast};
  if (given && !given->empty()) out.push_back(*given);
  for (const auto& a : adapters)
    if (!a.bcast.empty()) out.push_back(a.bcast);
  // Only neighbours collapse: a repeat further down is a different adapter's network and is sent again.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool send_magic_packet(std::string_view mac, const std::optional<std::string>& bcast,
                       const std::vector<WakeAdapter>& adapters) {
  namespace ip = boost::asio::ip;
  const auto bytes = parse_mac(mac);
  if (!bytes) return false;
  const MagicPacket packet = magic_packet(*bytes);

  // The reactor behind the socket is made on first use and throws when the system refuses it; that is a
  // socket that cannot be opened.
  std::optional<boost::asio::io_context> io;
  std::optional<ip::udp::socket> socket;
  try {
    io.emplace(1);
    socket.emplace(*io);
  } catch (const std::exception&) {
    return false;
  }
  boost::system::error_code ec;
  socket->open(ip::udp::v4(), ec);
  if (!ec) socket->bind({ip::address_v4::any(), 0}, ec);
  if (ec) return false;
  socket->set_option(boost::asio::socket_base::broadcast(true), ec);

  const auto targets = destinations(bcast, adapters);
  bool sent = false;
  for (const auto& target : targets) {
    // Only dotted addresses: a viewer's text must never make the host look a name up.
    const auto address = parse_ipv4(target);
    if (!address) continue;
    for (std::uint16_t port : kPorts) {
      socket->send_to(boost::asio::buffer(packet), {ip::address_v4(*address), port}, 0, ec);
      if (!ec) sent = true;
    }
  }
  ZLOG_INFO(kTarget, "uyandırma paketi gönderildi (", targets.size(), " adres)");
  return sent;
}

std::vector<WakeAdapter> list_adapters() { return wakeable_adapters(platform::read_net_adapters()); }

bool send_magic_packet(std::string_view mac, const std::optional<std::string>& bcast) {
  return send_magic_packet(mac, bcast, list_adapters());
}

}  // namespace zelk::wol
