#pragma once
// Where the host keeps its configuration and where the installed copy lives. Both only compute a
// path from the environment; nothing is created or checked.
#include <filesystem>

namespace zelk::paths {

// ZELK_CONFIG_DIR when set and not blank (returned as it is); otherwise the machine-wide folder
// ($ProgramData or /var/lib, then "ZelkRemote") or the per-user one ($XDG_CONFIG_HOME or ~/.config,
// then "ZelkRemote").
std::filesystem::path config_dir(bool machine_wide);

// $ProgramW6432, else $ProgramFiles, else /opt, then "zelk Remote".
std::filesystem::path install_dir();

// "folder/name"; no separator doubled; an empty folder gives the name alone.
std::filesystem::path join(const std::string& folder, const std::string& name);

}  // namespace zelk::paths
