#pragma once
// The folder rules that host and desktop app share, so each finds the files the other writes: the
// Windows folder variables mapped onto the XDG ones, and the per-user agent's configuration folder.
#include <functional>
#include <optional>
#include <string>

namespace zelk::folders {

// The product's folder under each of the bases below.
inline constexpr const char* kProductFolder = "ZelkRemote";

// Reads one environment variable; nothing when it is not set.
using Lookup = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment; a value that is not valid UTF-8 counts as not set.
std::optional<std::string> process_env(const char* name);

// LOCALAPPDATA: the variable when set and not empty, else $XDG_DATA_HOME, else $HOME/.local/share;
// nothing when none of them is there.
std::optional<std::string> local_app_data(const Lookup& env = process_env);
// APPDATA: the variable when set and not empty, else $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::string> app_data(const Lookup& env = process_env);
// The user-mode agent's configuration folder: $ZELK_CONFIG_DIR when it is not blank (as it is), else
// $XDG_CONFIG_HOME/ZelkRemote, else $HOME/.config/ZelkRemote; nothing without any of them.
std::optional<std::string> user_config_dir(const Lookup& env = process_env);

// "folder/name"; no separator doubled; an empty folder gives the name alone.
std::string join(const std::string& folder, const std::string& name);

}  // namespace zelk::folders
