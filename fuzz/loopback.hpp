#pragma once
// A host server running for real in the fuzz process: its accept loop on a thread of its own, on a
// loopback port chosen free at start, and a plain blocking client that sends one input as a whole
// connection's bytes and reads until the server closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_support.hpp"

namespace zelk::fuzz {

// A port that was free a moment ago.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  FUZZ_CHECK(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int err = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  // libFuzzer's timer signal interrupts a connect that has to wait for its handshake (on a machine every
  // fuzzer keeps busy): the handshake goes on without the call, and its outcome is read once the socket
  // is writable.
  if (err == EINTR) {
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Runs `serve` on its own io_context thread until the process ends (a static of the target). An
// exception that escapes a handler ends the thread through std::terminate, which the fuzzer reports like
// a crash. At exit the thread is stopped and joined before the io_context and what the server holds go.
class ServerThread {
 public:
  explicit ServerThread(std::function<boost::asio::awaitable<void>()> serve) {
    boost::asio::co_spawn(io_, std::move(serve), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerThread() {
    io_.stop();
    thread_.join();
  }

  // Waits until the port takes connections.
  static void wait_listening(std::uint16_t port) {
    for (int i = 0; i < 500; ++i) {
      if (int fd = connect_loopback(port); fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "the server never listened on port %u\n", port);
    std::abort();
  }

 private:
  boost::asio::io_context io_{1};
  std::thread thread_;
};

// One connection: the input's bytes, the end of sending, then everything the server answers until it
// closes. A server that keeps the connection after the client has finished and gone quiet is a fault.
inline std::string exchange(std::uint16_t port, std::string_view bytes) {
  int fd = connect_loopback(port);
  // Why, for the report: a refusal (the server stopped listening) is another fault than a timeout.
  if (fd < 0) std::fprintf(stderr, "connecting to the server on port %u: %s\n", port, std::strerror(errno));
  FUZZ_CHECK(fd >= 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early: what it said is still read below
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::fprintf(stderr, "the server kept the connection open after the client had finished\n");
      std::abort();
    }
    break;
  }
  ::close(fd);
  return reply;
}

}  // namespace zelk::fuzz
