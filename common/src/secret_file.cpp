#include "zelk/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zelk/cat.hpp"
#include "zelk/crypto.hpp"

namespace zelk::files {
namespace {

int write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

Status write_secret_file_at(int dir_fd, std::string_view name, std::string_view text, const SecretFileOptions& options) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return Error(cat("not a file name: ", name));
  const std::string target(name);
  std::string tmp;
  int fd = -1;
  if (options.temp_name) {
    tmp = *options.temp_name;
    // A stale temporary file (or a link planted in its place) goes; the new one is created fresh.
    if (::unlinkat(dir_fd, tmp.c_str(), 0) != 0 && errno != ENOENT) return Error::from_errno(errno);
    fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  } else {
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      tmp = cat(".", name, ".", crypto::random_u32(), ".tmp");
      fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) return Error::from_errno(errno);

  int err = write_all(fd, text);
  if (!err && options.owner_like_folder && ::geteuid() == 0) {
    struct stat st{};
    if (::fstat(dir_fd, &st) != 0 || ::fchown(fd, st.st_uid, st.st_gid) != 0) err = errno;
  }
  // The umask may have taken bits away from what the file must allow.
  if (!err && ::fchmod(fd, options.mode) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return Error::from_errno(err);
  }
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, target.c_str()) != 0) {
    err = errno;
    if (!options.keep_temp_after_failed_rename) ::unlinkat(dir_fd, tmp.c_str(), 0);
    return Error::from_errno(err);
  }
  if (options.sync_folder) (void)::fsync(dir_fd);
  return {};
}

}  // namespace zelk::files
