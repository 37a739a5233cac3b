// Ctrl+Alt+Del on Linux: agents post requests into a FIFO in the service's root-only folder, and the
// service presses the chord with XTest on the console session's display. The service's lock, its sign of
// life, lives in the same folder.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro would hide the host's own Status
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/instance_lock.hpp"
#include "platform/service_host.hpp"
#include "zelk/cat.hpp"

namespace zelk::platform {
namespace {

constexpr const char* kFifoName = "ZelkRemoteSAS";

// The folder exists, is ours (root) and nobody else can write into it; it is made when missing.
Result<int> open_run_dir() {
  const auto dir = service_run_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::from_errno(errno, dir.string());
  int fd = open_private_folder(dir.string(), ::geteuid());
  if (fd < 0 && errno == EPERM) return Error(cat(dir.string(), " başkasına ait ya da başkalarınca yazılabilir"));
  if (fd < 0) return Error::from_errno(errno, dir.string());
  return fd;
}

// The service's lock: root's own file, as the service makes it.
constexpr const char* kServiceLockName = "ZelkRemote.lock";

// The lock this process holds for its whole life; -1 until it is taken.
int g_service_lock = -1;

// Whether the lock file's name in `folder` still names the file `fd` has open.
bool same_file(int folder, int fd) {
  struct stat named{}, open{};
  return ::fstatat(folder, kServiceLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

Status service_lock_file(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno, path);
  if (!S_ISREG(st.st_mode) || st.st_uid != 0) return Error(cat(path, ": root'a ait bir dosya değil"));
  return {};
}

}  // namespace

SasRequests::~SasRequests() {
  ::close(read_fd_);
  ::close(write_fd_);
  // Gone with its reader: a FIFO left behind would outlive the service in /run.
  (void)::unlink((service_run_dir() / kFifoName).c_str());
}

bool SasRequests::take() {
  bool any = false;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

Result<std::unique_ptr<SasRequests>> create_sas_requests() {
  auto dir = open_run_dir();
  if (!dir) return std::move(dir).error();
  // A FIFO left by an earlier run, or anything else under the name, is replaced by a fresh one.
  (void)::unlinkat(*dir, kFifoName, 0);
  if (::mkfifoat(*dir, kFifoName, 0600) != 0) {
    int e = errno;
    ::close(*dir);
    return Error::from_errno(e, "mkfifo");
  }
  int rd = ::openat(*dir, kFifoName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  int wr = rd >= 0 ? ::openat(*dir, kFifoName, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC) : -1;
  int e = errno;
  ::close(*dir);
  if (rd < 0 || wr < 0) {
    if (rd >= 0) ::close(rd);
    return Error::from_errno(e, "FIFO");
  }
  return std::make_unique<SasRequests>(rd, wr);
}

bool post_sas_request() {
  const auto path = service_run_dir() / kFifoName;
  // Without a reader (no service) opening fails with ENXIO instead of blocking.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  const bool fifo = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  if (fifo) (void)!::write(fd, "1", 1);  // a full FIFO already holds a request: nothing is lost
  ::close(fd);
  return fifo;
}

Result<bool> take_service_lock() {
  auto dir = open_run_dir();
  if (!dir) return std::move(dir).error();
  const Descriptor folder(*dir);
  const std::string path = (service_run_dir() / kServiceLockName).string();
  Descriptor fd(::openat(folder.fd(), kServiceLockName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return Error::from_errno(errno, path);
  if (auto s = service_lock_file(fd.fd(), path); !s) return std::move(s).error();
  if (::flock(fd.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) return false;
    return Error::from_errno(errno, path);
  }
  // A process that held it before removed the file at its end: a lock on that file would be seen by none.
  if (!same_file(folder.fd(), fd.fd())) return false;
  // Never closed: the kernel lets the lock go when the process ends, however it ends.
  g_service_lock = fd.release();
  return true;
}

void remove_service_lock_file() {
  const Descriptor folder(open_private_folder(service_run_dir().string(), ::geteuid()));
  if (g_service_lock >= 0 && folder && same_file(folder.fd(), g_service_lock))
    (void)::unlinkat(folder.fd(), kServiceLockName, 0);
}

Result<ServiceProcess> find_service_process() {
  const std::string dir = service_run_dir().string();
  const Descriptor folder(open_private_folder(dir, 0));
  if (!folder && errno == ENOENT) return ServiceProcess{};
  if (!folder && errno == EPERM) return Error(cat(dir, " başkasına ait ya da başkalarınca yazılabilir"));
  if (!folder) return Error::from_errno(errno, dir);
  const std::string path = (service_run_dir() / kServiceLockName).string();
  // Opened for nothing but the lock: not through a link, and never waiting on whatever else stands there.
  Descriptor fd(::openat(folder.fd(), kServiceLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno == ENOENT) return ServiceProcess{};
  if (!fd) return Error::from_errno(errno, path);
  if (auto s = service_lock_file(fd.fd(), path); !s) return std::move(s).error();
  if (::flock(fd.fd(), LOCK_EX | LOCK_NB) == 0) return ServiceProcess{false, std::move(fd)};
  if (errno == EWOULDBLOCK) return ServiceProcess{true, {}};
  return Error::from_errno(errno, path);
}

Status send_sas_chord(const std::string& display, const std::string& xauthority) {
  if (display.empty()) return Error("oturumun ekranı yok");
  // Xlib reads the authority file's name from the environment while it connects.
  static std::mutex env_mutex;
  Display* dpy = nullptr;
  {
    std::lock_guard lock(env_mutex);
    const char* old = std::getenv("XAUTHORITY");
    std::string saved = old ? old : "";
    if (!xauthority.empty()) ::setenv("XAUTHORITY", xauthority.c_str(), 1);
    dpy = XOpenDisplay(display.c_str());
    if (!xauthority.empty()) {
      if (old) ::setenv("XAUTHORITY", saved.c_str(), 1);
      else ::unsetenv("XAUTHORITY");
    }
  }
  if (!dpy) return Error(cat(display, " ekranına bağlanılamadı"));
  int ev = 0, er = 0, major = 0, minor = 0;
  Status result;
  if (!XTestQueryExtension(dpy, &ev, &er, &major, &minor)) {
    result = Error("XTest yok");
  } else {
    const KeyCode keys[] = {XKeysymToKeycode(dpy, XK_Control_L), XKeysymToKeycode(dpy, XK_Alt_L),
                            XKeysymToKeycode(dpy, XK_Delete)};
    if (keys[0] == 0 || keys[1] == 0 || keys[2] == 0) {
      result = Error("Ctrl, Alt ya da Delete tuşu klavye düzeninde yok");
    } else {
      for (KeyCode k : keys) XTestFakeKeyEvent(dpy, k, True, CurrentTime);
      for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(dpy, keys[i], False, CurrentTime);
      XSync(dpy, False);
    }
  }
  XCloseDisplay(dpy);
  return result;
}

}  // namespace zelk::platform
