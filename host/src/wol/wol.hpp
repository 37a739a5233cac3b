#pragma once
// Wake-on-LAN on the host: which of this computer's adapters can be woken, magic packets for other
// computers, and the one-shot preparation of this computer's adapters.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/error.hpp"

namespace zelk::wol {

// One wakeable adapter of this computer, as viewers and the desktop app store it.
struct WakeAdapter {
  std::string mac;    // "0A:1B:2C:3D:4E:5F"
  std::string ip;     // first IPv4 address, dotted
  std::string bcast;  // directed broadcast of that address's subnet, dotted; empty when it cannot be computed

  bool operator==(const WakeAdapter&) const = default;
};

// The wakeable adapters in the system's order, read afresh; empty when the system list cannot be read.
// Any thread; blocks only for the system reads.
std::vector<WakeAdapter> list_adapters();

// Sends the magic packet for `mac` (any spelling with 12 hexadecimal digits) to the limited broadcast,
// to `bcast` when given and not empty, and to every wakeable adapter's broadcast, ports 9 then 7.
// True when at least one packet went out. Blocking: run it on the blocking pool.
bool send_magic_packet(std::string_view mac, const std::optional<std::string>& bcast = std::nullopt);

// The `--enable-wol` command: switches wake-on-magic-packet on for this computer's wired and active
// adapters, now and at every start. Needs root; blocks until done.
Status enable_adapters();

}  // namespace zelk::wol
