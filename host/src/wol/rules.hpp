#pragma once
// The rules of Wake-on-LAN as plain functions over plain data, so they are tested as tables.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wol.hpp"
#include "wol/wol.hpp"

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
// address OR NOT mask, dotted; empty when either text does not read as a dotted IPv4 address.
std::string directed_broadcast(std::string_view ip, std::string_view mask);

// Whether the lower-cased `description` contains any of the lower-case `words`.
bool description_has_any(std::string_view description, std::span<const std::string_view> words);

// The wakeable adapters among the system's ones, in their order.
std::vector<WakeAdapter> wakeable_adapters(const std::vector<platform::NetAdapter>& adapters);

// Where a magic packet goes, in order, with neighbouring repeats removed.
std::vector<std::string> destinations(const std::optional<std::string>& given,
                                      const std::vector<WakeAdapter>& adapters);

// send_magic_packet with the adapter list given rather than read from the system.
bool send_magic_packet(std::string_view mac, const std::optional<std::string>& bcast,
                       const std::vector<WakeAdapter>& adapters);

}  // namespace zelk::wol
