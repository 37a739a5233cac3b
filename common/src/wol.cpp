#include "zelk/wol.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "zelk/cat.hpp"

namespace zelk::wol {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string dotted(std::uint32_t v) {
  return cat(v >> 24, '.', (v >> 16) & 0xff, '.', (v >> 8) & 0xff, '.', v & 0xff);
}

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

SendOutcome send_packet(const MagicPacket& packet, const std::vector<std::string>& destinations) {
  namespace ip = boost::asio::ip;
  SendOutcome out;
  auto fail = [&](const std::string& what) {
    if (out.error.empty()) out.error = what;
  };
  // The reactor behind the socket is made on first use and throws when the system refuses it; that is a
  // socket that cannot be opened.
  std::optional<boost::asio::io_context> io;
  std::optional<ip::udp::socket> socket;
  try {
    io.emplace(1);
    socket.emplace(*io);
  } catch (const std::exception& e) {
    fail(e.what());
    return out;
  }
  boost::system::error_code ec;
  socket->open(ip::udp::v4(), ec);
  if (!ec) socket->bind({ip::address_v4::any(), 0}, ec);
  if (ec) {
    fail(ec.message());
    return out;
  }
  // Without the broadcast right the directed and limited broadcasts fail one by one below.
  socket->set_option(boost::asio::socket_base::broadcast(true), ec);
  for (const auto& target : destinations) {
    const auto address = parse_ipv4(target);
    if (!address) {
      fail(cat("not an IPv4 address: ", target));
      continue;
    }
    for (std::uint16_t port : kPorts) {
      const std::size_t n = socket->send_to(boost::asio::buffer(packet), {ip::address_v4(*address), port}, 0, ec);
      if (ec)
        fail(ec.message());
      else if (n > 0)
        out.sent = true;
    }
  }
  return out;
}

}  // namespace zelk::wol
