#pragma once
// Start-up decisions of zelk-host that need no operating system: which role the command line asks
// for, the setting options, and the migration of an old configuration record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/config.hpp"

namespace zelk::host {

enum class Role {
  AppUpdate,           // an argument beginning with "--app-update-"
  AppUpdater,          // first argument --zelk-app-updater: the updater the apply command starts
  InstallerUninstall,  // --installer-uninstall
  RestartService,      // --restart-service
  InstallService,      // --install-service
  UninstallService,    // --uninstall-service (only without --install-service)
  EnableWol,           // --enable-wol
  Service,             // --service
  ServiceMode,         // --service-mode: the per-session agent
  UserHost,            // no role switch
};

// The first switch present in this order decides, wherever it stands (the program path included).
Role dispatch_role(const std::vector<std::string>& args);

// "+0080" -> 80; digits only with one optional leading "+", 0..65535.
std::optional<std::uint16_t> parse_port(const std::string& text);

// Whether a version-1 record's server URL must be replaced by the default.
bool must_replace_server_url(const std::string& server_url);
// Migrates a record whose config_version is below 2; true when it was changed.
void migrate_v1(state::Config& config);

// The host name of the former relay service, which old records may still point at.
inline constexpr std::string_view kFormerRelayHost = "relay.zelk-remote.io";

}  // namespace zelk::host
