#include "updater/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zelk::updater {

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<int> create_fresh(const std::filesystem::path& path, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno, path.string());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::from_errno(errno, path.string());
  return fd;
}

}  // namespace zelk::updater
