#include "conn/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zelk/cat.hpp"

namespace zelk::conn {
namespace {

std::uint16_t port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// What an agent is handed is used only when it is the listener it expects: anything else under the
// number (a socket bound but not listening, UDP, another address or port, a file) is refused.
TEST(InheritedListeners, OnlyAListeningTcpSocketOnTheExpectedAddressAndPortIsTaken) {
  auto api = listen_tcp(kLoopback, 0);
  ASSERT_TRUE(api) << api.error().chain();
  const std::uint16_t port = port_of(api->fd());
  ASSERT_NE(port, 0);
  EXPECT_TRUE(is_listener_on(api->fd(), kLoopback, port));

  Listener bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Listener udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (int fd : {bound.fd(), udp.fd()}) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  Listener file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  struct Case {
    const char* what;
    int fd;
    const char* address;
    std::uint16_t port;
    bool ok;
  } cases[] = {
      {"the listener", api->fd(), kLoopback, port, true},
      {"another port", api->fd(), kLoopback, static_cast<std::uint16_t>(port + 1), false},
      {"another address", api->fd(), kAnyAddress, port, false},
      {"bound, not listening", bound.fd(), kLoopback, port_of(bound.fd()), false},
      {"UDP", udp.fd(), kLoopback, port_of(udp.fd()), false},
      {"a file", file.fd(), kLoopback, port, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_listener_on(c.fd, c.address, c.port), c.ok) << c.what;
    const std::string value = inherited_listeners_value({{"direct", 1000}, {"api", c.fd}});
    ASSERT_EQ(::fcntl(c.fd, F_SETFD, 0), 0);  // as the service hands it on
    auto got = take_inherited_listener(value.c_str(), "api", c.address, c.port);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(static_cast<bool>(*got), c.ok) << c.what;
    // Owned by the caller only when taken: a refused descriptor is left alone.
    if (*got) EXPECT_EQ((**got).release(), c.fd);
    // Taken, it goes no further than the agent: nothing the agent starts inherits it.
    EXPECT_EQ(::fcntl(c.fd, F_GETFD), c.ok ? FD_CLOEXEC : 0) << c.what;
  }

  // Not named, or named with no usable number.
  EXPECT_FALSE(take_inherited_listener(nullptr, "api", kLoopback, port));
  EXPECT_FALSE(take_inherited_listener(cat("direct=", api->fd()).c_str(), "api", kLoopback, port));
  for (const char* bad : {"api=", "api=x", "api=2", "api=-3", "api=3x"}) {
    auto got = take_inherited_listener(bad, "api", kLoopback, port);
    ASSERT_TRUE(got) << bad;
    EXPECT_FALSE(*got) << bad;
  }

  // A port already listened on cannot be had by anyone else.
  EXPECT_FALSE(listen_tcp(kLoopback, port));
}

}  // namespace
}  // namespace zelk::conn
