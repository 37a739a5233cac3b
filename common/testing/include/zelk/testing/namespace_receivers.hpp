#pragma once
// Tests only: UDP receivers in another network namespace (the peer of scripts/testenv/with-wolns), that
// tell for every datagram the address it was sent to, so that a limited broadcast and a directed one are
// told apart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::testing {

struct Datagram {
  std::string to;  // the destination address, dotted
  int port = 0;
  std::string bytes;
};

class NamespaceReceivers {
 public:
  NamespaceReceivers() = default;
  NamespaceReceivers(const NamespaceReceivers&) = delete;
  NamespaceReceivers& operator=(const NamespaceReceivers&) = delete;
  ~NamespaceReceivers() {
    for (auto [fd, port] : fds_) ::close(fd);
  }

  // Opens one socket a port from a thread that has entered the namespace of `ns_path`; sockets stay in the
  // namespace they were made in, whichever thread reads them later.
  bool open(const char* ns_path, std::span<const std::uint16_t> ports) {
    std::thread t([&] {
      const int ns = ::open(ns_path, O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
      for (int port : ports) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        fds_.push_back({fd, port});
      }
    });
    t.join();
    return fds_.size() == ports.size();
  }

  // Waits for `expected` datagrams (3 s at the most), then a little longer so that extra ones are seen too.
  std::vector<Datagram> collect(int expected) {
    std::vector<Datagram> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool settled = false;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      if (static_cast<int>(got.size()) >= expected && !settled) {
        settled = true;
        deadline = now + std::chrono::milliseconds(200);
      }
      std::vector<pollfd> pfds;
      for (auto [fd, port] : fds_) pfds.push_back({fd, POLLIN, 0});
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (poll(pfds.data(), pfds.size(), static_cast<int>(wait) + 1) <= 0) continue;
      for (auto [fd, port] : fds_) {
        for (;;) {
          char buf[256];
          char control[CMSG_SPACE(sizeof(in_pktinfo))];
          iovec iov{buf, sizeof buf};
          msghdr msg{};
          msg.msg_iov = &iov;
          msg.msg_iovlen = 1;
          msg.msg_control = control;
          msg.msg_controllen = sizeof control;
          const ssize_t n = recvmsg(fd, &msg, 0);
          if (n < 0) break;
          std::string to = "?";
          for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
              in_pktinfo info;
              std::memcpy(&info, CMSG_DATA(c), sizeof info);
              char text[INET_ADDRSTRLEN];
              inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
              to = text;
            }
          }
          got.push_back({std::move(to), port, std::string(buf, static_cast<std::size_t>(n))});
        }
      }
    }
    return got;
  }

 private:
  std::vector<std::pair<int, int>> fds_;  // socket, port
};

}  // namespace zelk::testing
