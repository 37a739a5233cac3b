#include "paths/user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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
  bool system_path = true;  // no folder walked so far is anyone else's
  for (const auto& part : dir.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    struct stat parent{};
    if (::fstat(cur.fd(), &parent) != 0) return Error::from_errno(errno, dir.string());
    // A link counts only in a folder that is root's alone, and only while no folder walked so far was
    // someone else's: below a home even a root-owned folder's link is not the system's, as the user
    // picked the path through it. A sticky folder (/tmp) keeps the walk the system's, since nobody
    // but root may move or replace root's entries there.
    const bool others_write = (parent.st_mode & 022) != 0;
    system_path = system_path && parent.st_uid == 0 && (!others_write || (parent.st_mode & S_ISVTX) != 0);
    const bool follow = system_path && !others_write;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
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

Status remove_file(const fs::path& dir, const std::string& name) {
  auto folder = open_folder(dir, false);
  if (!folder) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};
    return std::move(folder).error();
  }
  if (::unlinkat(folder->fd(), name.c_str(), 0) != 0 && errno != ENOENT) return Error::from_errno(errno, name);
  return {};
}

Result<std::string> read_owned_file_at(const Folder& folder, const std::string& name, uid_t owner, std::size_t cap) {
  // The owner alone: a root-owned file is never the user's, whatever its name, or a user who points
  // root at one (by a value or a rename) would get its secrets handed on as theirs.
  auto refused = [&] { return Error(cat(name, ": sahibi beklenen kullanıcı olan bir dosya değil")); };
  auto owned = [&](const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == owner; };
  // Judged by its entry first: a device named here (XAUTHORITY=/dev/...) is never opened, as opening
  // some devices does something by itself.
  struct stat entry{};
  if (::fstatat(folder.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return Error::from_errno(errno, name);
  if (!owned(entry)) return refused();
  // Then opened without following a link and without waiting (O_NONBLOCK: a FIFO swapped in meanwhile
  // opens at once), and judged again by what was opened, which must be the entry judged above.
  int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, name);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !owned(st) || st.st_dev != entry.st_dev || st.st_ino != entry.st_ino) {
    ::close(fd);
    return refused();
  }
  if (static_cast<std::uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return Error(cat(name, ": dosya çok büyük"));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    // One byte past the cap tells a file that grew while it was read.
    const std::size_t want = std::min(sizeof buf, cap + 1 - text.size());
    ssize_t n = ::read(fd, buf, want);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > cap) {
        ::close(fd);
        return Error(cat(name, ": dosya çok büyük"));
      }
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

Result<std::string> read_owned_file(const fs::path& path, uid_t owner, std::size_t cap) {
  if (!path.is_absolute() || !path.has_filename()) return Error(cat(path.string(), ": mutlak bir dosya yolu değil"));
  auto folder = open_folder(path.parent_path(), false);
  if (!folder) return std::move(folder).error();
  return read_owned_file_at(*folder, path.filename().string(), owner, cap);
}

std::optional<fs::path> inside_home(const std::string& value, const std::string& home) {
  std::string v = value;
  if (v == "$HOME" || v.starts_with("$HOME/")) v = home + v.substr(5);
  const fs::path p(v), h = fs::path(home).lexically_normal();
  if (!p.is_absolute() || !h.is_absolute() || h == "/") return std::nullopt;
  // Judged by its words alone: a ".." anywhere, or any path that does not start with the home's
  // components, is outside. Links inside are refused later by the folder walk.
  for (const auto& part : p)
    if (part == "..") return std::nullopt;
  const fs::path n = p.lexically_normal();
  auto a = n.begin(), b = h.begin();
  for (; b != h.end(); ++a, ++b) {
    if (b->empty()) continue;  // the trailing separator of "/home/a/"
    if (a == n.end() || *a != *b) return std::nullopt;
  }
  std::string out = n.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return fs::path(out);
}

fs::path downloads_dir(const fs::path& user_dirs, const std::string& home, std::optional<uid_t> for_user) {
  const fs::path fallback = fs::path(home) / "Downloads";
  auto text = read_owned_file(user_dirs, for_user.value_or(::geteuid()), kUserDirsCap);
  if (!text) return fallback;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("XDG_DOWNLOAD_DIR=")) continue;
    std::string v(line.substr(17));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (for_user) {
      // Anywhere outside the user's own home would have a root agent make folders and files there.
      if (auto dir = inside_home(v, home)) return *dir;
      continue;
    }
    if (v.starts_with("$HOME")) v = home + v.substr(5);
    if (!v.empty() && v.front() == '/') return v;
  }
  return fallback;
}

}  // namespace zelk::paths
