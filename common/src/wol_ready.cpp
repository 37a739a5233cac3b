#include "zelk/wol_ready.hpp"

#include <cctype>

namespace zelk::wol {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

WakeModes parse_ethtool_wake_modes(std::string_view output) {
  constexpr std::string_view kSupports = "Supports Wake-on:";
  constexpr std::string_view kCurrent = "Wake-on:";
  WakeModes modes;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view l = trim(output.substr(0, end));
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (l.starts_with(kSupports)) modes.magic_supported = l.substr(kSupports.size()).find('g') != std::string_view::npos;
    else if (l.starts_with(kCurrent)) modes.magic_enabled = l.substr(kCurrent.size()).find('g') != std::string_view::npos;
  }
  return modes;
}

}  // namespace zelk::wol
