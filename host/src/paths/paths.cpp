#include "paths/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "zelk/text.hpp"

namespace zelk::paths {
namespace {

// A variable counts when it is set and valid UTF-8; an empty value counts too.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string home_dir() {
  if (auto h = env("HOME"); h && !h->empty()) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace

std::filesystem::path join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::filesystem::path config_dir(bool machine_wide) {
  if (auto dir = env("ZELK_CONFIG_DIR"); dir && !text::trim(*dir).empty()) return *dir;
  if (machine_wide) return join(env("ProgramData").value_or("/var/lib"), "ZelkRemote");
  // The per-user folder follows the XDG rule: an empty XDG_CONFIG_HOME means the default.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return join(*xdg, "ZelkRemote");
  std::string home = home_dir();
  if (home.empty()) return join(".", "ZelkRemote");
  return join(join(home, ".config").string(), "ZelkRemote");
}

std::filesystem::path install_dir() {
  std::string base = "/opt";
  if (auto v = env("ProgramW6432")) base = *v;
  else if (auto f = env("ProgramFiles")) base = *f;
  return join(base, "zelk Remote");
}

}  // namespace zelk::paths
