#include "conn/closer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "conn/listener.hpp"
#include "zelk/testing/wait.hpp"

namespace zelk::conn {
namespace {

using namespace std::chrono_literals;

// A TCP connection whose close would wait ten minutes: lingering, with a send queue its peer (a
// connection nobody accepts) never reads.
struct Lingering {
  Listener peer;
  Descriptor socket;
};

Lingering lingering() {
  Lingering l;
  auto peer = listen_tcp(kLoopback, 0);
  EXPECT_TRUE(peer);
  l.peer = std::move(*peer);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(l.peer.fd(), reinterpret_cast<sockaddr*>(&sa), &len);
  l.socket = Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(l.socket.fd(), reinterpret_cast<sockaddr*>(&sa), len), 0);
  const linger wait{1, 600};
  ::setsockopt(l.socket.fd(), SOL_SOCKET, SO_LINGER, &wait, sizeof wait);
  ::fcntl(l.socket.fd(), F_SETFL, O_NONBLOCK);
  static const std::vector<char> block(65536, 'x');
  while (::send(l.socket.fd(), block.data(), block.size(), MSG_NOSIGNAL) > 0) {
  }
  return l;
}

void send_descriptor(int over, int fd) {
  char byte = 'x';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ASSERT_EQ(::sendmsg(over, &msg, MSG_NOSIGNAL), 1);
}

// Given to the closer, lingering sockets are closed at once, whether handed over themselves or still
// in flight on a unix socket (two deep), and the closer is free again for more.
TEST(Closer, LingeringSocketsAndWhatIsInFlightCloseAtOnce) {
  constexpr std::size_t kCapacity = 4;
  Closer closer(kCapacity);
  std::vector<Lingering> peers;
  for (int round = 0; round < 3; ++round) {
    Lingering direct = lingering();
    closer.close(std::move(direct.socket));
    int outer[2], inner[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, outer), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inner), 0);
    Lingering nested = lingering();
    send_descriptor(inner[0], nested.socket.fd());
    send_descriptor(outer[0], inner[1]);
    for (int fd : {inner[0], inner[1], outer[0]}) ::close(fd);
    nested.socket = Descriptor();  // its last copy is now in flight
    closer.close(Descriptor(outer[1]));
    EXPECT_FALSE(closer.has_room(kCapacity + 1));
    // Waits long enough for a loaded machine; a close that lingered would take ten minutes.
    EXPECT_TRUE(testing::wait_until([&] { return closer.has_room(kCapacity); }, 30s)) << "round " << round;
    peers.push_back(std::move(direct));
    peers.push_back(std::move(nested));
  }
}

// Stopped with lingering sockets still queued, it closes them and is joined at once.
TEST(Closer, StopsWithLingeringSocketsQueued) {
  std::vector<Lingering> peers;
  std::optional<Closer> closer;
  closer.emplace(64);
  for (int i = 0; i < 20; ++i) {
    peers.push_back(lingering());
    closer->close(std::move(peers.back().socket));
  }
  const auto started = std::chrono::steady_clock::now();
  closer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, Closer::kStopBound);
}

}  // namespace
}  // namespace zelk::conn
