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
#include "zelk/wol.hpp"
#include "wol/wol.hpp"

namespace zelk::wol {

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
