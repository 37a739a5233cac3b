#pragma once
// A descriptor this process owns, whatever it names: a unix socket, an accepted connection, a
// descriptor received from another process.
#include <sys/types.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace zelk::conn {

// Closed with the object unless released.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& o) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// One message of unix socket `fd`: its bytes (the length, -1 on error) and the descriptors it carried,
// close-on-exec and owned from the moment they arrive. There is room for as many as one message can
// carry, so the kernel closes none of them itself on the caller's thread.
struct Received {
  ssize_t length = -1;
  bool truncated = false;  // the bytes or the descriptors did not fit
  std::vector<Descriptor> fds;
};
Received receive_with_descriptors(int fd, char* data, std::size_t size, int flags);

}  // namespace zelk::conn
