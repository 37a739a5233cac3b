#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace zelk::platform {

InstanceLock acquire_instance_lock(const std::string& name, bool machine_wide) {
  std::string path;
  if (machine_wide) {
    path = "/run/lock/" + name + ".lock";
  } else if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    path = std::string(rt) + "/" + name + ".lock";
  } else {
    path = "/tmp/" + name + "-" + std::to_string(::getuid()) + ".lock";
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceLock::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? InstanceLock::HeldByAnother : InstanceLock::Unavailable;
  }
  // The descriptor stays open for the life of the process; the kernel drops the lock when it dies.
  return InstanceLock::Acquired;
}

}  // namespace zelk::platform
