#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/wol.hpp"
#include "zelk/cat.hpp"
#include "zelk/descriptor.hpp"
#include "zelk/secret_file.hpp"

namespace zelk::platform {
namespace {

using Fd = Descriptor;

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Opens `dir` one folder at a time from "/", refusing links at every step.
Result<Fd> open_dir_nofollow(const std::filesystem::path& dir) {
  const auto normal = dir.lexically_normal();
  if (!normal.is_absolute()) return Error(cat("not an absolute path: ", normal));
  Fd fd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd() < 0) return Error::from_errno(errno, "/");
  for (const auto& part : normal.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;
    if (name == "..") return Error(cat("path leaves its root: ", normal));
    int next = openat(fd.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (mkdirat(fd.fd(), name.c_str(), 0755) != 0 && errno != EEXIST) return Error::from_errno(errno, normal.string());
      next = openat(fd.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return Error::from_errno(errno, normal.string());
    fd = Fd(next);
  }
  return fd;
}

}  // namespace

Status write_file_replacing(const std::filesystem::path& dir, std::string_view name, std::string_view content,
                            unsigned mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return Error(cat("not a file name: ", name));
  auto dir_fd = open_dir_nofollow(dir);
  if (!dir_fd) return std::move(dir_fd).error();
  files::SecretFileOptions options;
  options.mode = static_cast<mode_t>(mode);
  options.sync_folder = true;
  if (auto st = files::write_secret_file_at(dir_fd->fd(), name, content, options); !st)
    return std::move(st).error().context((dir / std::string(name)).string());
  return ok();
}

Status write_attribute(const std::filesystem::path& path, std::string_view text) {
  Fd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC));
  if (fd.fd() < 0) return Error::from_errno(errno, path.string());
  if (auto st = write_all(fd.fd(), text); !st) return std::move(st).error().context(path.string());
  return ok();
}

}  // namespace zelk::platform
