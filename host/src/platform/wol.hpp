#pragma once
// What Wake-on-LAN needs from the operating system: the network adapters as the system describes them
// and files written without following links (programs run through platform/process.hpp).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/error.hpp"

namespace zelk::platform {

// Interface types in the IANA ifType numbering, which the adapter rules are written in.
inline constexpr int kIfTypeOther = 1;
inline constexpr int kIfTypeEthernet = 6;
inline constexpr int kIfTypeLoopback = 24;
inline constexpr int kIfTypeWireless = 71;

// One network adapter as the system reports it, before any rule picks the wakeable ones.
struct NetAdapter {
  std::string name;                   // interface name ("eno1")
  std::string description;            // what identifies the hardware: device path and driver
  int if_type = kIfTypeOther;
  std::vector<std::uint8_t> hw_addr;  // as long as the link layer's address
  std::string ip;                     // first IPv4 address, dotted; empty when none
  std::string mask;                   // that address's mask, dotted; empty when none
  std::string gateway;                // the interface's first default route's gateway; empty when none
  bool physical = false;              // backed by a device rather than made by software
  bool up = false;

  bool operator==(const NetAdapter&) const = default;
};

// The adapters in the system's order (interface index); an empty list when they cannot be read.
std::vector<NetAdapter> read_net_adapters();

// Writes `dir`/`name` as a new file (created exclusively beside it, then renamed over the old one), so
// that a link at that name is replaced rather than followed. Every folder of `dir` is opened without
// following links and created 0755 when missing.
Status write_file_replacing(const std::filesystem::path& dir, std::string_view name,
                            std::string_view content, unsigned mode);

// Writes `text` into an existing kernel attribute file (sysfs); never creates one.
Status write_attribute(const std::filesystem::path& path, std::string_view text);

}  // namespace zelk::platform
