#include "conn/descriptor.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zelk::conn {
namespace {

// The kernel's limit of descriptors in one message (SCM_MAX_FD).
constexpr std::size_t kMaxPerMessage = 253;

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Received receive_with_descriptors(int fd, char* data, std::size_t size, int flags) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPerMessage)];
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  Received r;
  r.length = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
  if (r.length < 0) return r;
  r.truncated = (msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
      r.fds.emplace_back(received);
    }
  }
  return r;
}

}  // namespace zelk::conn
