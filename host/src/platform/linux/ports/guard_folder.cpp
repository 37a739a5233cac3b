#include "guard_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "zelk/cat.hpp"

namespace zelk::platform::guard {
namespace {

Error fail(int err, std::string what) { return Error::from_errno(err, std::move(what)); }

bool on_bpffs(int fd) {
  struct statfs st{};
  return ::fstatfs(fd, &st) == 0 && static_cast<unsigned long>(st.f_type) == BPF_FS_MAGIC;
}

// A folder whose entries no one but root (the service's own uid) can rename, remove or add to: root's,
// and closed to others or sticky (where an entry of root's stays root's to rename or remove).
bool only_root_changes(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
         ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX));
}

bool root_alone(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07077) == 0 &&
         on_bpffs(fd);
}

Descriptor open_dir(int at, const std::string& name) {
  return Descriptor(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::vector<std::string> list(int dir) {
  std::vector<std::string> names;
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return names;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// `name` in `dir` gone, whatever it is; a folder with everything below it, never through a link.
void remove_tree(int dir, const std::string& name, const std::string& shown, std::vector<std::string>& stayed) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR) {
    stayed.push_back(cat(shown, " (", std::strerror(errno), ")"));
    return;
  }
  if (Descriptor sub = open_dir(dir, name); sub && on_bpffs(sub.fd())) {
    for (const auto& n : list(sub.fd())) remove_tree(sub.fd(), n, shown + "/" + n, stayed);
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    stayed.push_back(cat(shown, " (", std::strerror(errno), ")"));
}

Status stayed_error(const std::vector<std::string>& stayed) {
  if (stayed.empty()) return {};
  std::string all;
  for (const auto& s : stayed) all += (all.empty() ? "" : ", ") + s;
  return Error(cat("kaldırılamayanlar: ", all));
}

// bpffs takes no dot in a name.
std::string aside_prefix(const std::string& name) { return name + "-aside-"; }

// Opens the folders above a pins folder one by one from the root, never through a symbolic link. With
// `check`, each must be one only root can change.
Result<Descriptor> open_parent(const std::string& path, bool check) {
  if (path.empty() || path[0] != '/') return Error(cat(path, " mutlak bir yol değil"));
  Descriptor at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return fail(errno, "/");
  std::string walked;
  std::istringstream parts(path.substr(0, path.rfind('/')));
  for (std::string part;;) {
    struct stat st{};
    if (::fstat(at.fd(), &st) != 0) return fail(errno, walked.empty() ? "/" : walked);
    if (check && !only_root_changes(st))
      return Error(cat(walked.empty() ? "/" : walked, " root'tan başkasının değiştirebileceği bir klasör"));
    if (!std::getline(parts, part, '/')) break;
    if (part.empty() || part == ".") continue;
    if (part == "..") return Error(cat(path, " '..' içeriyor"));
    walked += "/" + part;
    Descriptor next = open_dir(at.fd(), part);
    if (!next) return fail(errno, walked);
    at = std::move(next);
  }
  if (!on_bpffs(at.fd())) return Error(cat(walked.empty() ? "/" : walked, " bir bpffs değil"));
  return at;
}

std::string random_suffix() {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(::time(nullptr));
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(r));
  return text;
}

}  // namespace

Result<PinsFolder> PinsFolder::open(const std::string& path) {
  PinsFolder f;
  f.path_ = path;
  f.name_ = path.substr(path.rfind('/') + 1);
  if (f.name_.empty() || f.name_ == "." || f.name_ == "..") return Error(cat(path, " bir klasör adı değil"));
  auto parent = open_parent(path, true);
  if (!parent) return std::move(parent).error();
  f.parent_ = std::move(*parent);
  const int parent_fd = f.parent_.fd();
  // A user may put something back as often as it is moved; a few rounds tell that from bad luck.
  for (int round = 0; round < 8; ++round) {
    Descriptor dir = open_dir(parent_fd, f.name_);
    if (dir && root_alone(dir.fd())) {
      f.dir_ = std::move(dir);
      f.trusted_ = true;
      return f;
    }
    // A folder of root's is made under a name of its own and put in place in one step, so no one can take
    // the name in between: where something stands there, the two trade places and that thing, never
    // opened for what it holds, keeps the other name. In a folder only root changes, no user takes
    // either back.
    const std::string made = aside_prefix(f.name_) + random_suffix();
    if (::mkdirat(parent_fd, made.c_str(), 0700) != 0) return fail(errno, cat(path, " yanına klasör açılamadı"));
    if (::renameat2(parent_fd, made.c_str(), parent_fd, f.name_.c_str(), RENAME_NOREPLACE) == 0) continue;
    if (errno != EEXIST ||
        ::renameat2(parent_fd, made.c_str(), parent_fd, f.name_.c_str(), RENAME_EXCHANGE) != 0) {
      const int err = errno;
      (void)::unlinkat(parent_fd, made.c_str(), AT_REMOVEDIR);
      return fail(err, cat(path, " kenara alınamadı"));
    }
    f.aside_.push_back(made);
  }
  return Error(cat(path, " her seferinde yeniden başkası tarafından konuyor"));
}

Result<PinsFolder> PinsFolder::existing(const std::string& path) {
  PinsFolder f;
  f.path_ = path;
  f.name_ = path.substr(path.rfind('/') + 1);
  auto parent = open_parent(path, false);
  if (!parent) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return PinsFolder();
    return std::move(parent).error();
  }
  f.parent_ = std::move(*parent);
  for (const auto& n : list(f.parent_.fd()))
    if (n.starts_with(aside_prefix(f.name_))) f.aside_.push_back(n);
  f.dir_ = open_dir(f.parent_.fd(), f.name_);
  f.trusted_ = f.dir_ && root_alone(f.dir_.fd());
  return f;
}

std::string PinsFolder::at(const std::string& name) const { return cat("/proc/self/fd/", dir_.fd(), "/", name); }

std::vector<std::string> PinsFolder::names() const { return dir_ ? list(dir_.fd()) : std::vector<std::string>{}; }

std::vector<Descriptor> PinsFolder::pin_folders() const {
  std::vector<Descriptor> folders;
  auto walk = [&](Descriptor dir) {
    if (!dir || !on_bpffs(dir.fd())) return;
    for (const auto& n : list(dir.fd()))
      if (Descriptor sub = open_dir(dir.fd(), n); sub && on_bpffs(sub.fd())) folders.push_back(std::move(sub));
    folders.push_back(std::move(dir));
  };
  if (dir_) walk(Descriptor(::fcntl(dir_.fd(), F_DUPFD_CLOEXEC, 0)));
  for (const auto& a : aside_) walk(open_dir(parent_.fd(), a));
  return folders;
}

Descriptor PinsFolder::root_pin(int dir, const std::string& leaf) {
  Descriptor pin(::openat(dir, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!pin || ::fstat(pin.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  return pin;
}

bool PinsFolder::root_folder(const std::string& name) const {
  Descriptor sub = open_dir(dir_.fd(), name);
  return sub && root_alone(sub.fd());
}

Status PinsFolder::make_folder(const std::string& name) const {
  if (::mkdirat(dir_.fd(), name.c_str(), 0700) != 0) return fail(errno, shown(name));
  return {};
}

Status PinsFolder::remove(const std::string& name) const {
  std::vector<std::string> stayed;
  remove_tree(dir_.fd(), name, shown(name), stayed);
  return stayed_error(stayed);
}

Status PinsFolder::remove_aside() {
  std::vector<std::string> stayed;
  const std::string parent = path_.substr(0, path_.rfind('/'));
  for (const auto& a : aside_) remove_tree(parent_.fd(), a, parent + "/" + a, stayed);
  aside_.clear();
  return stayed_error(stayed);
}

Status PinsFolder::remove_all() {
  std::vector<std::string> stayed;
  if (parent_) remove_tree(parent_.fd(), name_, path_, stayed);
  dir_.reset();
  auto aside = remove_aside();
  if (!stayed.empty()) return stayed_error(stayed);
  return aside;
}

}  // namespace zelk::platform::guard
