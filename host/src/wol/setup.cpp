#include "wol/setup.hpp"

#include <algorithm>
#include <cctype>

#include "zelk/cat.hpp"
#include "zelk/text.hpp"

namespace zelk::wol {
namespace {

// Descriptions of adapters that cannot or should not wake the computer.
constexpr std::string_view kSetupExcludedWords[] = {"ndis", "usb", "bluetooth", "virtual"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "0a:1b:2c:3d:4e:5f", the spelling systemd writes.
std::string lower_mac(const MacBytes& mac) {
  return text::ascii_lower(format_mac(mac));
}

}  // namespace

std::vector<platform::NetAdapter> setup_candidates(const std::vector<platform::NetAdapter>& adapters) {
  std::vector<platform::NetAdapter> out;
  for (const auto& a : adapters) {
    if (description_has_any(a.description, kSetupExcludedWords)) continue;
    if (!a.physical || a.hw_addr.size() != 6) continue;
    if (a.if_type != platform::kIfTypeEthernet && !a.up) continue;
    out.push_back(a);
  }
  return out;
}

std::string link_file_name(const MacBytes& mac) {
  std::string hex = lower_mac(mac);
  std::erase(hex, ':');
  // Before 99-default.link, which it stands in for: udev applies only the first link file that matches.
  return cat("80-zelk-remote-wol-", hex, ".link");
}

std::string link_file_text(const MacBytes& mac) {
  // The naming and address policies repeat udev's defaults, which this file replaces for this adapter.
  return cat("# Zelk Remote: uzaktan uyandırma (--enable-wol)\n",
             "[Match]\n",
             "MACAddress=", lower_mac(mac), "\n",
             "\n",
             "[Link]\n",
             "NamePolicy=keep kernel database onboard slot path\n",
             "AlternativeNamesPolicy=database onboard slot path\n",
             "MACAddressPolicy=persistent\n",
             "WakeOnLan=magic\n");
}

Status enable_adapters(const std::vector<platform::NetAdapter>& adapters, const SetupEnv& env) {
  std::vector<std::string> failures;
  for (const auto& a : setup_candidates(adapters)) {
    auto query = env.run({kEthtool, a.name});
    if (!query) return std::move(query).error();
    // ethtool may end non-zero when some other setting cannot be read; the wake lines still count.
    const WakeModes modes = parse_ethtool_wake_modes(query->out);
    if (!modes.magic_supported) continue;

    if (!modes.magic_enabled) {
      auto set = env.run({kEthtool, "-s", a.name, "wol", "g"});
      if (!set) return std::move(set).error();
      if (set->exit_code != 0) {
        std::string failure = cat(a.name, ": ethtool ", set->exit_code, " koduyla bitti");
        if (const auto why = trim(set->err); !why.empty()) failure += cat(": ", why.substr(0, why.find('\n')));
        failures.push_back(std::move(failure));
      }
    }

    MacBytes mac{};
    std::copy(a.hw_addr.begin(), a.hw_addr.end(), mac.begin());
    if (auto st = platform::write_file_replacing(env.root / kLinkFileDir, link_file_name(mac), link_file_text(mac), 0644);
        !st)
      failures.push_back(cat(a.name, ": ", st.error().chain()));

    // Lets the device wake the machine at all; drivers usually set this with the mode, so a refusal is
    // not worth failing for.
    const auto wakeup = env.root / "sys/class/net" / a.name / "device/power/wakeup";
    std::error_code ec;
    if (std::filesystem::exists(wakeup, ec)) (void)platform::write_attribute(wakeup, "enabled");
  }
  if (!failures.empty()) return Error("ağ kartı ayarlanamadı", std::move(failures));
  return ok();
}

Status enable_adapters() { return enable_adapters(platform::read_net_adapters(), SetupEnv{}); }

}  // namespace zelk::wol
