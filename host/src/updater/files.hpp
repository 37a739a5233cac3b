#pragma once
// File writing shared by the service's self-update and the application updates: downloads land in
// files of their own, never written through whatever lay under the name.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "zelk/error.hpp"

namespace zelk::updater {

// Writes all of `data`, going on after interrupted or partial writes.
Status write_all(int fd, std::string_view data);

// A new file made exclusively (whatever lay under the name, a planted link included, is removed first);
// the open descriptor, write-only.
Result<int> create_fresh(const std::filesystem::path& path, mode_t mode);

}  // namespace zelk::updater
