#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace zelk::platform {

std::string instance_lock_folder(bool machine_wide) {
  std::string folder;
  if (machine_wide) {
    folder = "/run/zelkremote";
#ifdef ZELK_TEST_HOOKS
    // Tests keep the machine-wide folders below a root of their own, as the service's places do.
    if (const char* root = std::getenv("ZELK_TEST_ROOT"); root && *root) {
      ::mkdir((std::string(root) + "/run").c_str(), 0755);
      folder = std::string(root) + "/run/zelkremote";
    }
#endif
    ::mkdir(folder.c_str(), 0755);  // shared with the service's update FIFO; checked when the lock is taken
  } else if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    folder = rt;
  } else {
    folder = "/tmp/zelkremote-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
  }
  return folder;
}

int open_private_folder(const std::string& folder, uid_t owner) {
  // Opened without following a link, then judged by what was opened: a folder another user made (or
  // can write to) in a shared place is refused rather than trusted.
  int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return -1;
  struct stat st{};
  if (::fstat(dirfd, &st) != 0 || st.st_uid != owner || (st.st_mode & 022) != 0) {
    ::close(dirfd);
    errno = EPERM;
    return -1;
  }
  return dirfd;
}

InstanceLock acquire_instance_lock_in(const std::string& folder, const std::string& name, uid_t owner) {
  int dirfd = open_private_folder(folder, owner);
  if (dirfd < 0) return InstanceLock::Unavailable;
  int fd = ::openat(dirfd, (name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(dirfd);
  if (fd < 0) return InstanceLock::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? InstanceLock::HeldByAnother : InstanceLock::Unavailable;
  }
  // The descriptor stays open for the life of the process; the kernel drops the lock when it dies.
  return InstanceLock::Acquired;
}

InstanceLock acquire_instance_lock(const std::string& name, bool machine_wide) {
  return acquire_instance_lock_in(instance_lock_folder(machine_wide), name, machine_wide ? 0 : ::getuid());
}

}  // namespace zelk::platform
