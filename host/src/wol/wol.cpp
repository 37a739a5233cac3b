#include <algorithm>
#include <cctype>

#include "log/log.hpp"
#include "zelk/text.hpp"
#include "wol/rules.hpp"

namespace zelk::wol {
namespace {

constexpr const char* kTarget = "zelk_host::wol";

// Matched against the lower-cased description; they keep software, tunnel and plug-in adapters out.
constexpr std::string_view kExcludedWords[] = {"remote ndis", "usb",     "virtual",   "vpn",          "tap-",
                                               "hyper-v",     "vmware",  "bluetooth", "wan miniport", "loopback"};

}  // namespace

std::string directed_broadcast(std::string_view ip, std::string_view mask) {
  if (ip.size() > 15 || mask.size() > 15) return {};
  const auto a = parse_ipv4(ip);
  const auto m = parse_ipv4(mask);
  if (!a || !m) return {};
  return dotted(*a | ~*m);
}

bool description_has_any(std::string_view description, std::span<const std::string_view> words) {
  const std::string lower = text::ascii_lower(description);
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
  const auto bytes = parse_mac(mac);
  if (!bytes) return false;
  // Only dotted addresses are sent to: a viewer's text must never make the host look a name up.
  const auto targets = destinations(bcast, adapters);
  const SendOutcome outcome = send_packet(magic_packet(*bytes), targets);
  ZLOG_INFO(kTarget, "uyandırma paketi gönderildi (", targets.size(), " adres)");
  return outcome.sent;
}

std::vector<WakeAdapter> list_adapters() { return wakeable_adapters(platform::read_net_adapters()); }

bool send_magic_packet(std::string_view mac, const std::optional<std::string>& bcast) {
  return send_magic_packet(mac, bcast, list_adapters());
}

}  // namespace zelk::wol
