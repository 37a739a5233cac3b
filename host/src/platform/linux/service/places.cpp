#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/service_host.hpp"

namespace zelk::platform {
namespace {

std::filesystem::path under_root(const char* path) {
#ifdef ZELK_TEST_HOOKS
  if (const char* root = std::getenv("ZELK_TEST_ROOT"); root && *root)
    return std::filesystem::path(root) / std::string_view(path).substr(1);
#endif
  return path;
}

std::optional<uid_t> uid_from(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::string_view s(v);
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), uid);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return uid;
}

}  // namespace

std::filesystem::path service_run_dir() { return under_root("/run/zelkremote"); }

SystemPlaces system_places() {
  SystemPlaces p{under_root("/etc/systemd/system"), under_root("/etc/polkit-1/rules.d"), "/usr/bin/pkexec"};
#ifdef ZELK_TEST_HOOKS
  if (const char* fake = std::getenv("ZELK_TEST_PKEXEC"); fake && *fake) p.pkexec = fake;
#endif
  return p;
}

uid_t invoking_uid() {
  // pkexec and sudo say who asked; only a process that really runs as root may take their word.
  if (::geteuid() == 0) {
    if (auto uid = uid_from("PKEXEC_UID")) return *uid;
    if (auto uid = uid_from("SUDO_UID")) return *uid;
  }
  return ::getuid();
}

bool is_elevated() { return ::geteuid() == 0; }

}  // namespace zelk::platform
