#include "main/startup.hpp"

#include <algorithm>

#include "zelk/text.hpp"

namespace zelk::host {
namespace {

bool has(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

bool is_local_host(std::string_view host) {
  if (host == "localhost") return true;
  for (std::string_view p : {"127.", "10.", "192.168."})
    if (host.starts_with(p)) return true;
  if (host.starts_with("172.")) {
    auto rest = host.substr(4);
    auto octet = rest.substr(0, rest.find('.'));
    if (octet.empty() || octet.size() > 9 || octet.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    long v = std::stol(std::string(octet));
    return v >= 16 && v <= 31;
  }
  return false;
}

}  // namespace

Role dispatch_role(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.starts_with("--app-update-")) return Role::AppUpdate;
  // Only ever started by the apply command, with this switch first (app_update::kUpdaterSwitch).
  if (args.size() > 1 && args[1] == "--zelk-app-updater") return Role::AppUpdater;
  if (has(args, "--installer-uninstall")) return Role::InstallerUninstall;
  if (has(args, "--restart-service")) return Role::RestartService;
  if (has(args, "--install-service")) return Role::InstallService;
  if (has(args, "--uninstall-service")) return Role::UninstallService;
  if (has(args, "--enable-wol")) return Role::EnableWol;
  if (has(args, "--service")) return Role::Service;
  if (has(args, "--service-mode")) return Role::ServiceMode;
  return Role::UserHost;
}

std::optional<std::uint16_t> parse_port(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

bool must_replace_server_url(const std::string& server_url) {
  std::string_view t = text::trim(server_url);
  if (t.find(kFormerRelayHost) != std::string_view::npos) return true;
  if (!t.starts_with("ws://")) return false;
  auto rest = t.substr(5);
  auto host = rest.substr(0, rest.find_first_of(":/"));
  return is_local_host(host);
}

void migrate_v1(state::Config& config) {
  if (must_replace_server_url(config.server_url)) {
    config.server_url = std::string(state::kDefaultServerUrl);
    config.device_id.reset();
  }
  config.config_version = 2;
}

}  // namespace zelk::host
