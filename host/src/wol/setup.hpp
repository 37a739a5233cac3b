#pragma once
// Preparing this computer's adapters for Wake-on-LAN, with the programs and the file root injected so
// that it is tested without touching the machine.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/wol.hpp"
#include "wol/rules.hpp"
#include "zelk/wol_ready.hpp"

namespace zelk::wol {

inline constexpr const char* kEthtool = "/usr/sbin/ethtool";
inline constexpr const char* kLinkFileDir = "etc/systemd/network";  // below the root

struct SetupEnv {
  std::filesystem::path root = "/";
  std::function<Result<platform::ProcessOutput>(const std::vector<std::string>&)> run = platform::run_process;
};

// The adapters worth preparing: device-backed, wired or up, with a 6-byte address, and not a plug-in,
// Bluetooth or software adapter.
std::vector<platform::NetAdapter> setup_candidates(const std::vector<platform::NetAdapter>& adapters);

// The udev link file that switches magic-packet waking on for the adapter at every start.
std::string link_file_name(const MacBytes& mac);
std::string link_file_text(const MacBytes& mac);

Status enable_adapters(const std::vector<platform::NetAdapter>& adapters, const SetupEnv& env);

}  // namespace zelk::wol
