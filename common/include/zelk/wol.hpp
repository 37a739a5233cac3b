#pragma once
// Wake-on-LAN magic packets and their one sender, shared by the host agent and the desktop app.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::wol {

using MacBytes = std::array<std::uint8_t, 6>;
inline constexpr std::size_t kMagicPacketSize = 102;
using MagicPacket = std::array<std::uint8_t, kMagicPacketSize>;
inline constexpr std::uint16_t kPorts[] = {9, 7};
inline constexpr const char* kLimitedBroadcast = "255.255.255.255";

// Keeps the hexadecimal digits of `text` and reads them as six bytes; nothing when not exactly 12 remain.
std::optional<MacBytes> parse_mac(std::string_view text);
MagicPacket magic_packet(const MacBytes& mac);
// "0A:1B:2C:3D:4E:5F"
std::string format_mac(std::span<const std::uint8_t> bytes);

// A dotted IPv4 address read strictly: four decimal parts of 0-255, nothing before or after.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string dotted(std::uint32_t address);

struct SendOutcome {
  bool sent = false;   // at least one packet went out
  std::string error;   // the first failure, empty when there was none
};

// Sends `packet` from a broadcast-enabled UDP socket on any local IPv4 address to each destination, ports
// 9 then 7. Destinations must be dotted IPv4 addresses (never names: no look-up is ever made); others are
// skipped as failures. Blocking.
SendOutcome send_packet(const MagicPacket& packet, const std::vector<std::string>& destinations);

}  // namespace zelk::wol
