#include "zelk/folders.hpp"

#include <cstdlib>

#include "zelk/text.hpp"

namespace zelk::folders {
namespace {

std::optional<std::string> non_empty(const Lookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::optional<std::string> local_app_data(const Lookup& env) {
  if (auto v = non_empty(env, "LOCALAPPDATA")) return v;
  if (auto v = non_empty(env, "XDG_DATA_HOME")) return v;
  if (auto home = non_empty(env, "HOME")) return *home + "/.local/share";
  return std::nullopt;
}

std::optional<std::string> app_data(const Lookup& env) {
  if (auto v = non_empty(env, "APPDATA")) return v;
  if (auto v = non_empty(env, "XDG_CONFIG_HOME")) return v;
  if (auto home = non_empty(env, "HOME")) return *home + "/.config";
  return std::nullopt;
}

std::optional<std::string> user_config_dir(const Lookup& env) {
  if (auto dir = env("ZELK_CONFIG_DIR"); dir && !text::trim(*dir).empty()) return dir;
  // An empty XDG_CONFIG_HOME means the default, as the XDG rule has it.
  if (auto xdg = non_empty(env, "XDG_CONFIG_HOME")) return join(*xdg, kProductFolder);
  if (auto home = non_empty(env, "HOME")) return join(join(*home, ".config"), kProductFolder);
  return std::nullopt;
}

}  // namespace zelk::folders
