#include "service/machine_config.hpp"

#include <unistd.h>

#include <filesystem>

#include "paths/paths.hpp"
#include "paths/user_files.hpp"

namespace zelk::service {

state::Config machine_config() {
  std::error_code ec;
  auto dir = paths::open_folder(std::filesystem::absolute(paths::config_dir(true), ec), false);
  if (!dir) return state::Config();
  auto text = paths::read_owned_file_at(*dir, "config.json", ::geteuid(), 64 * 1024 * 1024);
  if (!text) return state::Config();
  auto config = state::Config::deserialize(*text);
  return config ? std::move(*config) : state::Config();
}

}  // namespace zelk::service
