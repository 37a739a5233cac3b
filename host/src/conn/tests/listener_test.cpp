#include "conn/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "conn/refuser.hpp"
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

// What an agent is handed, or the service is handed over, is used only when it is the listener it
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
  for (const auto& c : cases) {
    // Binding to a device needs root; without it the socket is a plain dual-stack one.
    if (std::string_view(c.what) == "one device only" && ::geteuid() != 0) continue;
    EXPECT_EQ(is_listener_on(c.fd, c.address, c.port), c.ok) << c.what;
  }
  // Taken, a listener goes no further than the agent: nothing the agent starts inherits it.
  const std::string value = inherited_listeners_value({{"direct", 1000}, {"api", api->fd()}});
  ASSERT_EQ(::fcntl(api->fd(), F_SETFD, 0), 0);  // as the service hands it on
  auto got = take_inherited_listener(value.c_str(), "api", kLoopback, port);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got).fd(), api->fd());
  EXPECT_EQ(::fcntl(api->fd(), F_GETFD), FD_CLOEXEC);
  (void)(**got).release();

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

  // Under one name, every listener on the address whatever its port; what is not one is passed over,
  // a socket closed as above.
  {
    Listener dual = copy_of(any->fd()), loopback = copy_of(api->fd());
    const std::string many = cat("held=", dual.fd(), ",held=", file.fd(), ",api=", api->fd(), ",held=", loopback.fd());
    auto held = take_inherited_listeners(many.c_str(), "held", kAnyAddress);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].fd(), dual.fd());
    EXPECT_EQ(bound_port(held[0].fd()), port_of(any->fd()));
    (void)dual.release();
    EXPECT_EQ(::fcntl(loopback.fd(), F_GETFD), -1);
    (void)loopback.release();
    EXPECT_NE(::fcntl(file.fd(), F_GETFD), -1);
    EXPECT_NE(::fcntl(api->fd(), F_GETFD), -1);
    EXPECT_TRUE(take_inherited_listeners(nullptr, "held", kAnyAddress).empty());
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

Listener listening_on(int family, const char* address, std::uint16_t port, bool reuse_port) {
  Listener l(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1, zero = 0;
  if (reuse_port) ::setsockopt(l.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_storage sa{};
  socklen_t len;
  if (family == AF_INET6) {
    ::setsockopt(l.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto& a = reinterpret_cast<sockaddr_in6&>(sa);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(sa);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    len = sizeof a;
  }
  EXPECT_EQ(::bind(l.fd(), reinterpret_cast<sockaddr*>(&sa), len), 0) << address;
  EXPECT_EQ(::listen(l.fd(), 4), 0) << address;
  return l;
}

// A listener handed over is the port's only when no other listener there takes its connections: the
// kernel's tables tell, whatever the socket's own flags say now.
TEST(SharedPorts, AnotherListenerThatTakesTheSameConnectionsSharesThePort) {
  struct Case {
    const char* what;
    const char* address;  // of the listener checked
    const char* beside;   // another listener on its port, with both in one reuse-port group; none: alone
    bool shared;
  } cases[] = {
      {"alone", "127.0.0.1", nullptr, false},
      {"a member of a group, its flag cleared after listen", "127.0.0.1", "127.0.0.1", true},
      {"the IPv4 wildcard beside it", "127.0.0.1", "0.0.0.0", true},
      {"the dual-stack wildcard beside it", "127.0.0.1", "::", true},
      {"the IPv6 loopback beside it", "127.0.0.1", "::1", false},
      {"dual-stack, with an IPv4 listener beside it", "::", "127.0.0.1", true},
      {"IPv6 loopback, with the IPv4 loopback beside it", "::1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto family = [](const char* a) { return std::string_view(a).find(':') == std::string_view::npos ? AF_INET : AF_INET6; };
    // A port of its own for each case: the first listener picks it, unshared unless its partner joins.
    Listener probe = listening_on(family(c.address), c.address, 0, true);
    const std::uint16_t port = port_of(probe.fd());
    Listener partner;
    if (c.beside) partner = listening_on(family(c.beside), c.beside, port, true);
    const int zero = 0;
    ASSERT_EQ(::setsockopt(probe.fd(), SOL_SOCKET, SO_REUSEPORT, &zero, sizeof zero), 0);
    EXPECT_EQ(shares_port(probe.fd(), c.address, port), c.shared) << c.what;
  }
}

// The tables the kernel gives now, as shares_port reads them.
std::optional<std::string> kernel_table(bool v6) {
  std::ifstream f(v6 ? "/proc/thread-self/net/tcp6" : "/proc/thread-self/net/tcp");
  if (!f) return std::string();
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

// What cannot be read could hide the listener beside it: only a table given counts, and a missing one
// means shared.
TEST(SharedPorts, ATableThatCannotBeReadCountsAsShared) {
  Listener alone = listening_on(AF_INET, "127.0.0.1", 0, false);
  const std::uint16_t port = port_of(alone.fd());
  struct Case {
    const char* what;
    bool v4_readable, v6_readable;
    bool shared;
  } cases[] = {
      {"both read", true, true, false},
      {"IPv4's not read", false, true, true},
      {"IPv6's not read", true, false, true},
  };
  for (const auto& c : cases) {
    const TcpTable tables = [&c](bool v6) -> std::optional<std::string> {
      if (!(v6 ? c.v6_readable : c.v4_readable)) return std::nullopt;
      return kernel_table(v6);
    };
    EXPECT_EQ(shares_port(alone.fd(), "127.0.0.1", port, tables), c.shared) << c.what;
  }
}

std::optional<uid_t> table_uid(std::uint16_t port, ino_t inode) {
  for (const bool v6 : {false, true}) {
    std::istringstream table(*kernel_table(v6));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned long uid = 0, timeout = 0, ino = 0;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> ino;
      if (ino == inode && std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port) return uid;
    }
  }
  return std::nullopt;
}

ino_t inode_of(int fd) {
  struct stat st{};
  ::fstat(fd, &st);
  return st.st_ino;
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

bool listens_again(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  return ::listen(fd, 4) == 0;
}

// A user's listener handed over becomes root's own on the same port with no moment between: afterwards
// neither the user's socket (listened on again, with SO_REUSEPORT as the user may set it) nor a new
// socket of that user or of anyone else listens there, and every connection reaches root's listener.
TEST(TakeOver, TheUsersListenerIsReplacedAndCannotComeBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (sockets of another owner)";
  constexpr uid_t kUser = 65534;
  struct Case {
    const char* address;
    int family;
  } cases[] = {{"127.0.0.1", AF_INET}, {"::", AF_INET6}};
  for (const auto& c : cases) {
    // Bound to a port named, as the hosts do: a socket on a port the kernel picked lets it go when it
    // stops listening, and would listen again on another.
    const std::uint16_t port = port_of(listening_on(c.family, c.address, 0, false).fd());
    // Made by the user: a socket's owner is the file-system uid of the thread that makes it, and the
    // kernel remembers that uid for the port's bind.
    const int was = ::setfsuid(kUser);
    auto made = listen_tcp(c.address, port);  // as the user-mode host makes it
    ::setfsuid(was);
    ASSERT_TRUE(made) << made.error().chain();
    Listener theirs = std::move(*made);
    auto own = take_over(theirs.fd(), c.address, port);
    ASSERT_TRUE(own) << own.error().chain();
    EXPECT_EQ(table_uid(port, inode_of(own->fd())), 0u) << c.address;
    EXPECT_TRUE(is_listener_on(own->fd(), c.address, port)) << c.address;
    EXPECT_FALSE(shares_port(own->fd(), c.address, port)) << c.address;
    struct stat st{};
    ASSERT_EQ(::fstat(theirs.fd(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser) << "the user's socket stays the user's";
    EXPECT_FALSE(listens_again(theirs.fd())) << c.address;
    for (const uid_t uid : {kUser, uid_t(65532)}) {
      Listener newcomer(::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(::fchown(newcomer.fd(), uid, uid), 0);
      const int one = 1;
      ::setsockopt(newcomer.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(newcomer.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      ::getsockname(own->fd(), reinterpret_cast<sockaddr*>(&sa), &len);
      EXPECT_NE(::bind(newcomer.fd(), reinterpret_cast<sockaddr*>(&sa), len), 0) << c.address << " uid " << uid;
    }
    Descriptor caller = connect_to(port);
    pollfd p{own->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30000), 1) << c.address;
  }
}

// A second listener of the user's beside the one handed over: the service keeps nothing, and the
// user's socket is the user's again.
TEST(TakeOver, FailsWhileAnotherListenerSharesThePort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (sockets of another owner)";
  Listener theirs = listening_on(AF_INET, "127.0.0.1", 0, true);
  const std::uint16_t port = port_of(theirs.fd());
  Listener member = listening_on(AF_INET, "127.0.0.1", port, true);
  const int zero = 0;
  ASSERT_EQ(::setsockopt(theirs.fd(), SOL_SOCKET, SO_REUSEPORT, &zero, sizeof zero), 0);
  EXPECT_FALSE(take_over(theirs.fd(), "127.0.0.1", port));
  EXPECT_EQ(table_uid(port, inode_of(member.fd())), 0u);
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
// callers waiting for whoever serves it.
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
  // Made while it may poll its set, the caller is taken only after the poll that cannot (more
  // descriptors than allowed) has failed for a while.
  Descriptor caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(allow(1));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_of(held->fd()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(caller.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::poll(nullptr, 0, 300);  // several of its retries
  ASSERT_TRUE(allow(was.rlim_cur));
  expect_reset(caller);
  refuser.reset();
}

}  // namespace
}  // namespace zelk::conn
