#include "paths/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "zelk/folders.hpp"
#include "zelk/text.hpp"

namespace zelk::paths {
namespace {

// A variable counts when it is set and valid UTF-8; an empty value counts too.
std::optional<std::string> env(const char* name) { return folders::process_env(name); }

std::string home_dir() {
  if (auto h = env("HOME"); h && !h->empty()) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace

std::filesystem::path join(const std::string& folder, const std::string& name) { return folders::join(folder, name); }

std::filesystem::path config_dir(bool machine_wide) {
  if (auto dir = env("ZELK_CONFIG_DIR"); dir && !text::trim(*dir).empty()) return *dir;
  if (machine_wide) return join(env("ProgramData").value_or("/var/lib"), folders::kProductFolder);
  // The home folder comes from the password database when HOME is not there.
  const folders::Lookup lookup = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home_dir();
    return env(name);
  };
  return folders::user_config_dir(lookup).value_or(join(".", folders::kProductFolder).string());
}

std::filesystem::path install_dir() {
  std::string base = "/opt";
  if (auto v = env("ProgramW6432")) base = *v;
  else if (auto f = env("ProgramFiles")) base = *f;
  return join(base, "zelk Remote");
}

}  // namespace zelk::paths
