#include "conn/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "conn/refuser.hpp"
#include "log/log.hpp"
#include "zelk/cat.hpp"

namespace zelk::conn {
namespace {

std::uint16_t port_of(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(sa).sin_port);
}

// A listener made by someone else's rules: `family` socket on loopback or the wildcard, with an
// option set before the bind.
Listener made(int family, bool any, int level, int option, const void* value, socklen_t len) {
  Listener l(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (level >= 0) ::setsockopt(l.fd(), level, option, value, len);
  sockaddr_storage sa{};
  socklen_t sa_len;
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(sa);
    a.sin6_family = AF_INET6;
    a.sin6_addr = any ? in6addr_any : in6addr_loopback;
    sa_len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(sa);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    sa_len = sizeof a;
  }
  EXPECT_EQ(::bind(l.fd(), reinterpret_cast<sockaddr*>(&sa), sa_len), 0);
  EXPECT_EQ(::listen(l.fd(), 4), 0);
  return l;
}

// What an agent is handed is used only when it is the listener it
// expects: anything else under the number (a socket bound but not listening, UDP, another address or
// port, a file, a socket others may share or that serves one device only) is refused.
TEST(InheritedListeners, OnlyAListeningTcpSocketOnTheExpectedAddressAndPortIsTaken) {
  auto api = listen_tcp(kLoopback, 0);
  ASSERT_TRUE(api) << api.error().chain();
  const std::uint16_t port = port_of(api->fd());
  ASSERT_NE(port, 0);
  EXPECT_TRUE(is_listener_on(api->fd(), kLoopback, port));
  auto any = listen_tcp(kAnyAddress, 0);
  ASSERT_TRUE(any) << any.error().chain();
  auto api6 = listen_tcp(kLoopback6, 0);
  ASSERT_TRUE(api6) << api6.error().chain();

  Listener bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Listener udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (int fd : {bound.fd(), udp.fd()}) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  const int one = 1;
  const char lo[] = "lo";
  Listener shared = made(AF_INET, false, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  Listener v6only = made(AF_INET6, true, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  Listener any4 = made(AF_INET, true, -1, 0, nullptr, 0);
  Listener device = made(AF_INET6, true, SOL_SOCKET, SO_BINDTODEVICE, lo, sizeof lo);
  Listener file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  struct Case {
    const char* what;
    int fd;
    const char* address;
    std::uint16_t port;
    bool ok;
  } cases[] = {
      {"the listener", api->fd(), kLoopback, port, true},
      {"the dual-stack listener", any->fd(), kAnyAddress, port_of(any->fd()), true},
      {"the IPv6 loopback listener", api6->fd(), kLoopback6, port_of(api6->fd()), true},
      {"another port", api->fd(), kLoopback, static_cast<std::uint16_t>(port + 1), false},
      {"another address", api->fd(), kAnyAddress, port, false},
      {"bound, not listening", bound.fd(), kLoopback, port_of(bound.fd()), false},
      {"UDP", udp.fd(), kLoopback, port_of(udp.fd()), false},
      {"SO_REUSEPORT", shared.fd(), kLoopback, port_of(shared.fd()), false},
      {"IPv6 only", v6only.fd(), kAnyAddress, port_of(v6only.fd()), false},
      {"IPv4 only", any4.fd(), kAnyAddress, port_of(any4.fd()), false},
      {"one device only", device.fd(), kAnyAddress, port_of(device.fd()), ::geteuid() != 0},
      {"a file", file.fd(), kLoopback, port, false},
  };
  // Binding to a device needs root; without it the socket is a plain dual-stack one, and taken.
  for (const auto& c : cases) EXPECT_EQ(is_listener_on(c.fd, c.address, c.port), c.ok) << c.what;
  // Taken, a listener goes no further than the agent: nothing the agent starts inherits it.
  const std::string value = inherited_listeners_value({{"direct", 1000}, {"api", api->fd()}});
  ASSERT_EQ(::fcntl(api->fd(), F_SETFD, 0), 0);  // as the service hands it on
  auto got = take_inherited_listener(value.c_str(), "api", kLoopback, port);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got).fd(), api->fd());
  EXPECT_EQ(::fcntl(api->fd(), F_GETFD), FD_CLOEXEC);
  (void)(**got).release();

  // Under the service's guard its listener may sit at one of the steered ports of the address (root's
  // alone), steered there; at any other port it is not the service's.
  {
    const std::uint16_t guarded = port == 65535 ? 1024 : static_cast<std::uint16_t>(port + 1);
    auto unsteered = take_inherited_listener(cat("api=", copy_of(api->fd()).release()).c_str(), "api", kLoopback, guarded);
    ASSERT_TRUE(unsteered);
    EXPECT_FALSE(*unsteered) << "another port, not a steered one";
    std::optional<Listener> room;
    for (std::uint16_t p = kSteeredFirst; p <= kSteeredLast && !room; ++p)
      if (auto l = listen_tcp(kLoopback, p)) room = std::move(*l);
    if (::geteuid() == 0) {
      ASSERT_TRUE(room) << "no steered port free";
      Listener steered = copy_of(room->fd());
      ASSERT_EQ(::fcntl(steered.fd(), F_SETFD, 0), 0);
      auto taken = take_inherited_listener(cat("api=", steered.fd()).c_str(), "api", kLoopback, guarded);
      ASSERT_TRUE(taken && *taken);
      EXPECT_EQ((**taken).fd(), steered.fd());
      (void)steered.release();
      auto elsewhere = take_inherited_listener(cat("api=", copy_of(room->fd()).release()).c_str(), "api", kAnyAddress, guarded);
      ASSERT_TRUE(elsewhere);
      EXPECT_FALSE(*elsewhere) << "another address";
    }
  }

  // Refused, a socket handed on is closed (nothing else here would ever close it); a number that
  // names one of this process's files is left alone.
  const int refused = shared.fd();
  auto wrong = take_inherited_listener(cat("api=", refused).c_str(), "api", kLoopback, port);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  EXPECT_EQ(::fcntl(refused, F_GETFD), -1);
  (void)shared.release();
  auto not_socket = take_inherited_listener(cat("api=", file.fd()).c_str(), "api", kLoopback, port);
  ASSERT_TRUE(not_socket);
  EXPECT_FALSE(*not_socket);
  EXPECT_NE(::fcntl(file.fd(), F_GETFD), -1);

  // Not named, or named with no usable number.
  EXPECT_FALSE(take_inherited_listener(nullptr, "api", kLoopback, port));
  EXPECT_FALSE(take_inherited_listener(cat("direct=", api->fd()).c_str(), "api", kLoopback, port));
  for (const char* bad : {"api=", "api=x", "api=2", "api=-3", "api=3x"}) {
    auto got = take_inherited_listener(bad, "api", kLoopback, port);
    ASSERT_TRUE(got) << bad;
    EXPECT_FALSE(*got) << bad;
  }

  // A port already listened on cannot be had by anyone else, in either family.
  EXPECT_FALSE(listen_tcp(kLoopback, port));
  const std::uint16_t direct = port_of(any->fd());
  EXPECT_FALSE(listen_tcp("0.0.0.0", direct));
  EXPECT_FALSE(listen_tcp("127.0.0.1", direct));
  Listener v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::setsockopt(v6.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one), 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(direct);
  sa.sin6_addr = in6addr_any;
  EXPECT_NE(::bind(v6.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << "IPv6 only beside the dual-stack listener";
}

Descriptor connect_to(std::uint16_t port) {
  Descriptor c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(c.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return c;
}

// The caller is reset, not sent a FIN: it learns at once that nothing is served there.
void expect_reset(const Descriptor& caller) {
  pollfd p{caller.fd(), POLLIN, 0};
  // Long enough for a loaded machine; a caller left waiting would never see anything.
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char byte;
  EXPECT_EQ(::recv(caller.fd(), &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

// A port held and not served turns each caller away at once; a listener not given to it keeps its
// callers waiting for whoever serves it; one left out of a new set is let go at once.
TEST(Refuser, ResetsTheConnectionsOfTheListenersItIsGiven) {
  auto held = listen_tcp(kLoopback, 0);
  auto served = listen_tcp(kLoopback, 0);
  ASSERT_TRUE(held && served);
  Refuser refuser;
  refuser.refuse_on({held->fd()});
  expect_reset(connect_to(port_of(held->fd())));
  Descriptor waiting = connect_to(port_of(served->fd()));
  pollfd q{served->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, 30000), 1);
  EXPECT_GE(Descriptor(::accept4(served->fd(), nullptr, nullptr, SOCK_CLOEXEC)).fd(), 0);
  // A listener left out of the next set is let go by the time the call returns: once its owner closes
  // it too, its port can be bound again at once.
  const std::uint16_t port = port_of(held->fd());
  refuser.refuse_on({});
  *held = Listener();
  EXPECT_TRUE(listen_tcp(kLoopback, port));
}

// With too few descriptors allowed the refuser is made with no wake-up of its own, and later its poll
// fails: it still refuses once descriptors are there again, and still stops.
TEST(Refuser, GoesOnAfterItsWakeUpAndItsPollFail) {
  auto held = listen_tcp(kLoopback, 0);
  ASSERT_TRUE(held);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  auto allow = [&was](rlim_t n) {
    rlimit now = was;
    now.rlim_cur = n;
    return ::setrlimit(RLIMIT_NOFILE, &now) == 0;
  };
  ASSERT_TRUE(allow(3));  // no eventfd for the refuser
  std::optional<Refuser> refuser;
  refuser.emplace();
  ASSERT_TRUE(allow(was.rlim_cur));
  refuser->refuse_on({held->fd()});
  expect_reset(connect_to(port_of(held->fd())));
  // Made while it may poll its set, the caller is taken only once the poll that cannot (more
  // descriptors than allowed) has failed, as the refuser says in its log.
  std::mutex mu;
  std::condition_variable said;
  bool failed = false;
  log::set_sink_for_tests([&](log::Level, std::string_view, std::string_view message) {
    std::lock_guard lock(mu);
    failed = failed || message.find("bekleyemedi") != std::string_view::npos;
    said.notify_all();
  });
  Descriptor caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(allow(1));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_of(held->fd()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(caller.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  {
    // Up to the suite's bound for a loaded machine; the limit of one descriptor lasts no longer.
    std::unique_lock lock(mu);
    said.wait_for(lock, std::chrono::seconds(60), [&] { return failed; });
  }
  ASSERT_TRUE(allow(was.rlim_cur));
  log::set_sink_for_tests(nullptr);
  EXPECT_TRUE(failed);
  expect_reset(caller);
  refuser.reset();
}

}  // namespace
}  // namespace zelk::conn
