#include "paths/user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "zelk/cat.hpp"
#include "zelk/crypto.hpp"
#include "zelk/secret_file.hpp"

namespace zelk::paths {
namespace fs = std::filesystem;

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Folder> open_folder(const fs::path& dir, bool create, mode_t mode) {
  if (!dir.is_absolute()) return Error(cat(dir.string(), ": mutlak yol değil"));
  Folder cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.fd() < 0) return Error::from_errno(errno, "/");
  for (const auto& part : dir.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    struct stat parent{};
    if (::fstat(cur.fd(), &parent) != 0) return Error::from_errno(errno, dir.string());
    const bool system_folder = parent.st_uid == 0 && (parent.st_mode & 022) == 0;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (system_folder ? 0 : O_NOFOLLOW);
    int fd = ::openat(cur.fd(), name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.fd(), name.c_str(), mode) != 0 && errno != EEXIST) return Error::from_errno(errno, dir.string());
      fd = ::openat(cur.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 && ::geteuid() == 0) (void)::fchown(fd, parent.st_uid, parent.st_gid);
    }
    if (fd < 0) return Error::from_errno(errno, dir.string());
    cur = Folder(fd);
  }
  return cur;
}

Status write_file_at(const Folder& folder, const std::string& name, std::string_view text, mode_t mode) {
  files::SecretFileOptions options;
  options.mode = mode;
  options.owner_like_folder = true;
  if (auto s = files::write_secret_file_at(folder.fd(), name, text, options); !s) return std::move(s).error().context(name);
  return {};
}

Result<std::string> read_owned_file_at(const Folder& folder, const std::string& name, uid_t owner) {
  int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, name);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != owner && st.st_uid != 0)) {
    ::close(fd);
    return Error(cat(name, ": sahibi beklenen kullanıcı olan bir dosya değil"));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return Error::from_errno(e, name);
    }
  }
  ::close(fd);
  return text;
}

fs::path downloads_dir(const fs::path& user_dirs, const std::string& home) {
  std::ifstream in(user_dirs);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("XDG_DOWNLOAD_DIR=")) continue;
    std::string v = line.substr(17);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.starts_with("$HOME")) v = home + v.substr(5);
    if (!v.empty() && v.front() == '/') return v;
  }
  return fs::path(home) / "Downloads";
}

}  // namespace zelk::paths
