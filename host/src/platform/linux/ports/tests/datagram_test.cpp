// Datagrams for a guarded port: whatever socket the kernel's own lookup finds there, only root's gets them.
#include <bpf/libbpf.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include "guard_test_support.hpp"

namespace zelk::platform::guard_test {
namespace {

constexpr int kDatagrams = 50;

// What became of `expected` datagrams at a socket: how many it received and how many the kernel dropped
// at it (the socket's own count, SO_MEMINFO, which /proc/net/udp shows too and the guard's drop adds to),
// once the two make `expected`; -1 for both if they never did.
struct Arrived {
  int received = -1, dropped = -1;
};
Arrived arrived_at(int fd, int expected) {
  int got = 0;
  for (int waited = 0; waited < kWaitMs; waited += 20) {
    char buf[64];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++got;
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0) return {};
    const int dropped = static_cast<int>(info[SK_MEMINFO_DROPS]);
    if (got + dropped >= expected) return {got, dropped};
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 20);
  }
  return {};
}

// kDatagrams datagrams to each of `ports` in turn, from one socket.
void send_datagrams(Address to, std::initializer_list<std::uint16_t> ports) {
  Fd s(::socket(to.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (int i = 0; i < kDatagrams; ++i) {
    for (const std::uint16_t port : ports) {
      socklen_t len = 0;
      const auto sa = address(to, port, len);
      ASSERT_EQ(::sendto(s.fd(), "d", 1, 0, reinterpret_cast<const sockaddr*>(&sa), len), 1) << std::strerror(errno);
    }
  }
}

// A user's datagram socket on a guarded port from before the guard, in either family, or on a port the
// kernel picked for an unbound sendto() once the reserved list lost the guard's entry (as `sysctl --system`
// rewrites it): the peer's datagrams reach none of them, the kernel drops each at the door. Root's own
// socket on a guarded port (a direct session's media) gets every one of the same sender's: without them
// nothing would tell a drop from a datagram never sent.
TEST_F(PortGuardTest, DatagramsForAGuardedPortReachRootsSocketsOnly) {
  enum How { kBoundBefore, kPickedByTheKernel };
  // A port in the automatic range, which the kernel picks for a socket whose own range is that port alone.
  constexpr std::uint16_t kInRange = 45678;
  const struct {
    const char* what;
    How how;
    SocketSpec user;
    Address peer;
    std::uint16_t port;
  } cases[] = {
      {"IPv4 socket bound before the guard", kBoundBefore, {kV4Any, SOCK_DGRAM}, kLan, kDirect},
      {"dual-stack socket bound before the guard, IPv6 peer", kBoundBefore, {kV6Any, SOCK_DGRAM, false, 0}, kV6Loop, kDirect},
      {"dual-stack socket bound before the guard, IPv4 peer", kBoundBefore, {kV6Any, SOCK_DGRAM, false, 0}, kLan, kDirect},
      {"port the kernel picked", kPickedByTheKernel, {kV4Any, SOCK_DGRAM}, kLan, kInRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The user's socket reports its port once it has one, and on "go" how many datagrams the kernel
    // dropped at it; it ends with how many reached it.
    Child user(user_in_cgroup(), [&c](int pipe) {
      Fd fd(::socket(c.user.at.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (c.how == kBoundBefore) {
        if (c.user.v6only >= 0) ::setsockopt(fd.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &c.user.v6only, sizeof c.user.v6only);
        socklen_t len = 0;
        const auto sa = address(c.user.at, c.port, len);
        if (::bind(fd.fd(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) return 3;
        Child::report(pipe, c.port);
      } else {
        Child::wait_go(pipe);  // once the guard is in force
        const std::uint32_t range = (static_cast<std::uint32_t>(c.port) << 16) | c.port;
        if (::setsockopt(fd.fd(), IPPROTO_IP, IP_LOCAL_PORT_RANGE, &range, sizeof range) != 0) return 4;
        socklen_t len = 0;
        const auto sa = address(kV4Loop, 9, len);
        (void)::sendto(fd.fd(), "u", 1, 0, reinterpret_cast<const sockaddr*>(&sa), len);
        sockaddr_in own{};
        len = sizeof own;
        ::getsockname(fd.fd(), reinterpret_cast<sockaddr*>(&own), &len);
        Child::report(pipe, ntohs(own.sin_port));
      }
      Child::wait_go(pipe);
      const Arrived a = arrived_at(fd.fd(), kDatagrams);
      Child::report(pipe, a.dropped);
      return a.received;
    });
    if (c.how == kBoundBefore) {
      ASSERT_EQ(user.read(), c.port);
    }
    auto g = opened({c.port, kOther});
    if (c.how == kPickedByTheKernel) {
      set_reserved_ports("");
      user.go();
      ASSERT_EQ(user.read(), c.port);
    }
    Fd control;
    ASSERT_EQ(bind_socket({kV6Any, SOCK_DGRAM, false, 0}, kOther, &control), 0);
    send_datagrams(c.peer, {c.port, kOther});
    EXPECT_EQ(arrived_at(control.fd(), kDatagrams).received, kDatagrams) << "root's control on the other guarded port";
    user.go();
    EXPECT_EQ(user.read(), kDatagrams) << "datagrams dropped at the user's socket";
    EXPECT_EQ(user.exit_code(), 0) << "datagrams the user's socket received of " << kDatagrams;
    ASSERT_TRUE(g->remove());
  }
}

// A container's sockets, in a network namespace of its own, keep their datagrams on the guarded port
// numbers: those are the host namespace's only. (A kernel that cannot tell the guard a socket's
// namespace holds the numbers in every namespace of the cgroup.)
TEST_F(PortGuardTest, DatagramsInAnotherNetworkNamespaceAreLeftAlone) {
  if (libbpf_probe_bpf_helper(BPF_PROG_TYPE_CGROUP_SKB, BPF_FUNC_get_netns_cookie, nullptr) != 1)
    GTEST_SKIP() << "this kernel does not tell a datagram program the socket's network namespace";
  auto g = opened({kDirect});
  Child container({.user = false, .cgroup = places_.cgroup, .own_netns = true}, [](int) {
    // The namespace's loopback up while still root, then a user's socket on the port, fed from inside.
    Fd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP;
    if (::ioctl(ctl.fd(), SIOCSIFFLAGS, &lo) != 0) return 100;
    if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) return 101;
    Fd own;
    if (bind_socket({kV4Loop, SOCK_DGRAM}, kDirect, &own) != 0) return 102;
    send_datagrams(kV4Loop, {kDirect});
    return arrived_at(own.fd(), kDatagrams).received;
  });
  EXPECT_EQ(container.exit_code(), kDatagrams) << "datagrams the container's user socket received";
}

}  // namespace
}  // namespace zelk::platform::guard_test
