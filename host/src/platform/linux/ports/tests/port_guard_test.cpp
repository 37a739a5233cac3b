// The kernel's guard of the ports, for real, as root: in the test's own network namespace (with-netns),
// with the bind refusal on a cgroup of the test's (never the machine's root cgroup) and the pins on a bpffs
// mounted in a private mount namespace, so nothing outlives the test process.
#include "guard_test_support.hpp"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "conn/listener.hpp"
#include "log/log.hpp"
#include "platform/port_guard.hpp"
#include "zelk/descriptor.hpp"

namespace zelk::platform::guard_test {
namespace {

[[maybe_unused]] const auto* const kFs = ::testing::AddGlobalTestEnvironment(new GuardFs);

// Users were there first, on the ports and in every way a socket can share one: every connection still
// reaches the service's socket for its address, none the user's.
TEST_F(PortGuardTest, ConnectionsReachTheServiceWhateverListensThereFirst) {
  const SocketSpec users[] = {
      {kV4Loop}, {kV4Any, SOCK_STREAM, true}, {kV6Loop}, {kV6Any, SOCK_STREAM, true, 0}, {kV6Any, SOCK_STREAM, false, 1},
  };
  for (const auto& u : users) {
    SCOPED_TRACE(std::string(u.at.ip) + (u.reuse ? " reuse" : "") + " v6only " + std::to_string(u.v6only));
    auto api = user_listener(u, kApi);
    auto direct = user_listener(u, kDirect);
    ASSERT_EQ(api->read(), 0);
    ASSERT_EQ(direct->read(), 0);

    auto g = opened();
    // The API on both loopback addresses, the direct port dual-stack on every address; the ports are the
    // user's, so root's sockets sit on ports of their own.
    Fd api4 = listener({kV4Loop}), api6 = listener({kV6Loop}), any = listener({kV6Any, SOCK_STREAM, false, 0});
    guard(*g, {{api4.fd(), kApi}, {api6.fd(), kApi}, {any.fd(), kDirect}});

    const struct {
      Address to;
      std::uint16_t port;
      int root;
    } calls[] = {{kV4Loop, kApi, api4.fd()},   {kV6Loop, kApi, api6.fd()}, {kV4Loop, kDirect, any.fd()},
                 {kV6Loop, kDirect, any.fd()}, {kLan, kDirect, any.fd()}};
    for (const auto& c : calls) {
      Fd caller = connect_to(c.to, c.port);
      EXPECT_TRUE(accepts(c.root)) << c.to.ip << " " << c.port;
    }
    // The API port on an address the service does not serve is refused rather than left to the user.
    EXPECT_EQ(connect_error(kLan, kApi), ECONNREFUSED);
    // Every call above was accepted by root: any that reached a user would be waiting there now.
    api->go();
    direct->go();
    EXPECT_EQ(api->exit_code(), 0);
    EXPECT_EQ(direct->exit_code(), 0);
    ASSERT_TRUE(g->remove());
  }
}

// A user's bind to a guarded port fails in every form; other ports, root, and other network namespaces
// are untouched.
TEST_F(PortGuardTest, BindsToGuardedPortsAreRefusedToUsersOnly) {
  auto g = opened();
  Fd api4 = listener({kV4Loop}, kApi), api6 = listener({kV6Loop}, kApi), direct = listener({kV6Any}, kDirect);
  guard(*g, {{api4.fd(), kApi}, {api6.fd(), kApi}, {direct.fd(), kDirect}});

  const Child::Options user = user_in_cgroup(), root{.user = false, .cgroup = places_.cgroup},
                       container{.user = true, .cgroup = places_.cgroup, .own_netns = true};
  const struct {
    const char* what;
    const Child::Options& who;
    SocketSpec socket;
    std::uint16_t port;
    int expected;
  } cases[] = {
      {"v4 loopback", user, {kV4Loop}, kApi, EPERM},
      {"v4 any, reuse", user, {kV4Any, SOCK_STREAM, true}, kApi, EPERM},
      {"v6 loopback, reuse", user, {kV6Loop, SOCK_STREAM, true}, kApi, EPERM},
      {"v6 any, v6only", user, {kV6Any, SOCK_STREAM, false, 1}, kDirect, EPERM},
      {"dual-stack, reuse", user, {kV6Any, SOCK_STREAM, true, 0}, kDirect, EPERM},
      {"mapped v4 on v6", user, {{AF_INET6, "::ffff:127.0.0.1"}, SOCK_STREAM, true, 0}, kApi, EPERM},
      {"udp v4", user, {kV4Any, SOCK_DGRAM, true}, kDirect, EPERM},
      {"udp v6", user, {kV6Any, SOCK_DGRAM, true, 0}, kDirect, EPERM},
      {"another port", user, {kV4Any}, kOther, 0},
      {"another port, v6", user, {kV6Any, SOCK_DGRAM}, kOther, 0},
      {"root", root, {kV4Any, SOCK_DGRAM}, kDirect, 0},
      {"another network namespace", container, {kV4Loop}, kApi, 0},
      {"another network namespace, v6", container, {kV6Any}, kDirect, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(bind_as(c.who, c.socket, c.port), c.expected) << c.what;
}

// A change of the set is map updates only: a port kept is never free for a moment, a port added is held
// and steered from the call on, a port dropped is free again.
TEST_F(PortGuardTest, ChangingTheSetNeverFreesAKeptPort) {
  // A user listening on the kept port before the guard came catches any connection the guard lets slip.
  auto users = user_listener({kV4Any, SOCK_STREAM, true}, kApi);
  ASSERT_EQ(users->read(), 0);
  auto g = opened();
  // Root's socket for the kept port sits elsewhere, so nothing but the guard stands between a user's bind
  // and the port.
  Fd kept = listener({kV4Loop}), a = listener({kV4Any}, kOther), b = listener({kV4Any}, kSpare);
  guard(*g, {{kept.fd(), kApi}, {a.fd(), kOther}});

  Child spinner(user_in_cgroup(), [](int pipe) {
    const SocketSpec forms[] = {{kV4Loop, SOCK_STREAM, true}, {kV6Any, SOCK_STREAM, true, 0}, {kV4Any, SOCK_DGRAM}};
    pollfd stop{pipe, POLLIN, 0};
    int tries = 0, bound = 0;
    Child::report(pipe, 0);
    while (::poll(&stop, 1, 0) == 0)
      for (const auto& f : forms) bound += bind_socket(f, kApi) == 0, ++tries;
    Child::report(pipe, tries);
    return bound;
  });
  // Callers of the kept port meanwhile: each must be taken by root's socket, none refused.
  Child callers(user_in_cgroup(), [](int pipe) {
    pollfd stop{pipe, POLLIN, 0};
    int calls = 0, refused = 0;
    Child::report(pipe, 0);
    // Refused is what a dropped lookup answers; a reset means root took the call and drained it already.
    while (::poll(&stop, 1, 0) == 0) refused += connect_error(kV4Loop, kApi) == ECONNREFUSED, ++calls;
    Child::report(pipe, calls);
    return refused;
  });
  ASSERT_EQ(spinner.read(), 0);
  ASSERT_EQ(callers.read(), 0);
  int taken = 0;
  for (int i = 0; i < 3000; ++i) {
    if (i % 2 == 0) guard(*g, {{kept.fd(), kApi}, {a.fd(), kOther}});
    else guard(*g, {{b.fd(), kSpare}, {kept.fd(), kApi}});
    taken += drain(kept.fd());
  }
  spinner.go();
  callers.go();
  EXPECT_GT(spinner.read(), 0);
  EXPECT_EQ(spinner.exit_code(), 0) << "binds that got the kept port";
  EXPECT_GT(callers.read(), 0);
  EXPECT_EQ(callers.exit_code(), 0) << "calls of the kept port refused";
  taken += drain(kept.fd());
  users->go();
  EXPECT_EQ(users->exit_code(), 0) << "calls of the kept port that reached the user";
  EXPECT_GT(taken, 0);

  // Left with {kept, b}: b held and steered, a given back.
  a = Fd();
  EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Loop}, kSpare), EPERM);
  EXPECT_EQ(bind_as(user_in_cgroup(), {kV6Any}, kOther), 0);
  Fd caller = connect_to(kLan, kSpare);
  EXPECT_TRUE(accepts(b.fd()));
  Fd api_caller = connect_to(kV4Loop, kApi);
  EXPECT_TRUE(accepts(kept.fd()));
}

// The guard outlives the service process that made it, even one killed outright: meanwhile the port's
// callers get nothing rather than the user's listener, and the next process takes the guard up (same
// programs, not a second set) and steers again.
TEST_F(PortGuardTest, OutlivesAKilledServiceAndIsTakenUpByTheNext) {
  auto users = user_listener({kV4Any, SOCK_STREAM, true}, kApi);
  ASSERT_EQ(users->read(), 0);

  const auto places = places_;
  Child first({.user = false}, [places](int pipe) {
    auto g = make_port_guard(places);
    Fd own = listener({kV4Loop});
    const GuardedListener l[] = {{own.fd(), kApi}};
    const std::uint16_t ports[] = {kApi};
    Child::report(pipe, g->open(ports) && g->guard(ports, l) ? 0 : 1);
    Child::wait_go(pipe);
    return 0;
  });
  ASSERT_EQ(first.read(), 0);
  first.kill();

  EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Any, SOCK_STREAM, true}, kApi), EPERM);
  // Its socket died with it: a caller is refused at once (the kernel answers a dropped lookup with a
  // reset), not handed to the user's listener.
  EXPECT_EQ(connect_error(kV4Loop, kApi), ECONNREFUSED);

  auto links_prog = [&] {
    __u32 ids[4] = {}, count = 4;
    EXPECT_EQ(bpf_prog_query(netns_.fd(), BPF_SK_LOOKUP, 0, nullptr, ids, &count), 0);
    return count == 1 ? ids[0] : 0;
  };
  const __u32 before = links_prog();
  ASSERT_NE(before, 0u);
  {
    auto second = opened();
    EXPECT_EQ(links_prog(), before) << "taken up, not loaded again";
    Fd own = listener({kV4Loop});
    guard(*second, {{own.fd(), kApi}});
    Fd c = connect_to(kV4Loop, kApi);
    EXPECT_TRUE(accepts(own.fd()));
  }
  // The second object is gone too; the guard stays.
  EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Loop}, kApi), EPERM);
  users->go();
  EXPECT_EQ(users->exit_code(), 0) << "connections that reached the user's listener";
}

// A newer build's program takes the place of the one attached, through the same link.
TEST_F(PortGuardTest, AnOlderBuildsProgramIsReplacedInPlace) {
  auto first = opened();
  Fd link(bpf_obj_get((generation_of(places_.pins) + "/steer").c_str()));
  ASSERT_GE(link.fd(), 0);
  // "An older build": a program that lets every connection through.
  const bpf_insn pass[] = {{.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = BPF_REG_0, .imm = 1},
                           {.code = BPF_JMP | BPF_EXIT}};
  bpf_prog_load_opts opts{};
  opts.sz = sizeof opts;
  opts.expected_attach_type = BPF_SK_LOOKUP;
  Fd old(bpf_prog_load(BPF_PROG_TYPE_SK_LOOKUP, "zelk_old", "GPL", pass, 2, &opts));
  ASSERT_GE(old.fd(), 0) << std::strerror(errno);
  ASSERT_EQ(bpf_link_update(link.fd(), old.fd(), nullptr), 0);

  auto users = user_listener({kV4Any, SOCK_STREAM, true}, kApi);
  ASSERT_EQ(users->read(), 0);
  auto second = opened();
  Fd own = listener({kV4Loop});
  guard(*second, {{own.fd(), kApi}});
  Fd c = connect_to(kV4Loop, kApi);
  EXPECT_TRUE(accepts(own.fd()));
  users->go();
  EXPECT_EQ(users->exit_code(), 0);
}

// Pinned maps of another shape (an older build's layout) are not taken up: a whole new guard comes in, and
// the old one goes.
TEST_F(PortGuardTest, MapsOfAnotherShapeAreReplaced) {
  auto users = user_listener({kV4Any, SOCK_STREAM, true}, kApi);
  ASSERT_EQ(users->read(), 0);
  { auto first = opened(); }
  const __u32 full = rules_places();
  ASSERT_GT(full, 1u);
  pin_smaller_rules();

  auto second = opened();
  EXPECT_EQ(rules_places(), full);
  EXPECT_EQ(attached(netns_.fd(), BPF_SK_LOOKUP), 1u);
  EXPECT_EQ(attached(cgroup_fd_.fd(), BPF_CGROUP_INET4_BIND), 1u);
  Fd own = listener({kV4Loop});
  guard(*second, {{own.fd(), kApi}});
  Fd c = connect_to(kV4Loop, kApi);
  EXPECT_TRUE(accepts(own.fd()));
  EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Loop, SOCK_STREAM, true}, kApi), EPERM);
  users->go();
  EXPECT_EQ(users->exit_code(), 0);
}

// Where the kernel refuses, open() fails and leaves nothing behind; remove() with nothing there is fine.
TEST_F(PortGuardTest, OpenFailsCleanlyWhereTheKernelRefuses) {
  char tmpl[] = "/tmp/zelk-not-a-cgroup-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  auto not_a_cgroup = make_port_guard({.cgroup = tmpl, .pins = places_.pins});
  EXPECT_FALSE(not_a_cgroup->open({}));
  ::rmdir(tmpl);
  EXPECT_EQ(generation_of(places_.pins), "");
  EXPECT_EQ(attached(netns_.fd(), BPF_SK_LOOKUP), 0u);

  // Without CAP_BPF: a process of an ordinary user, with a pin folder of its own on a bpffs it may
  // enter, so that what refuses it is the kernel's bpf() and nothing before it.
  char user_fs[] = "/tmp/zelk-user-bpffs-XXXXXX";
  ASSERT_TRUE(::mkdtemp(user_fs));
  ASSERT_EQ(::mount("bpf", user_fs, "bpf", 0, "mode=0755"), 0) << std::strerror(errno);
  const std::string user_pins = std::string(user_fs) + "/pins";
  ASSERT_EQ(::mkdir(user_pins.c_str(), 0700), 0);
  ASSERT_EQ(::chown(user_pins.c_str(), kUser, kUser), 0);
  const PortGuardPlaces places{places_.cgroup, user_pins};
  Child unprivileged({.user = true}, [places](int) {
    const std::uint16_t ports[] = {kApi};
    auto s = make_port_guard(places)->open(ports);
    if (s) return 1;
    const std::string why = s.error().chain();
    return why.find("BPF programları yüklenemedi") != std::string::npos && why.find(std::strerror(EPERM)) != std::string::npos
               ? 0
               : 2;
  });
  EXPECT_EQ(unprivileged.exit_code(), 0) << "1: opened; 2: failed before bpf() refused it";
  ::umount2(user_fs, MNT_DETACH);
  ::rmdir(user_fs);
  EXPECT_EQ(attached(netns_.fd(), BPF_SK_LOOKUP), 0u);

  ::setenv("ZELK_TEST_PORT_GUARD_OFF", "1", 1);
  auto off = make_port_guard();
  ::unsetenv("ZELK_TEST_PORT_GUARD_OFF");
  EXPECT_FALSE(off->open({}));

  EXPECT_TRUE(make_port_guard(places_)->remove());
  EXPECT_TRUE(make_port_guard(places_)->remove());
}

// guard() takes only what it can steer to: listening TCP sockets on ports of the set, a bounded number.
TEST_F(PortGuardTest, GuardRefusesWhatItCannotSteerTo) {
  auto g = opened();
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  Fd unbound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Fd ok = listener({kV4Loop});
  const std::vector<std::uint16_t> api{kApi}, nine{kApi, 31301, 31302, 31303, 31304, 31305, 31306, 31307, 31308};
  EXPECT_FALSE(g->guard(api, std::vector<GuardedListener>{{udp.fd(), kApi}}));
  EXPECT_FALSE(g->guard(api, std::vector<GuardedListener>{{unbound.fd(), kApi}}));
  EXPECT_FALSE(g->guard(std::vector<std::uint16_t>{0}, std::vector<GuardedListener>{}));
  EXPECT_FALSE(g->guard(api, std::vector<GuardedListener>{{ok.fd(), kDirect}})) << "a port not in the set";
  EXPECT_FALSE(g->guard(api, std::vector<GuardedListener>(5, {ok.fd(), kApi})));
  EXPECT_FALSE(g->guard(api, std::vector<GuardedListener>(9, {ok.fd(), kApi})));
  EXPECT_FALSE(g->guard(nine, std::vector<GuardedListener>{}));
  // A refused set leaves the one in force: here none, so the port is still free.
  EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Loop}, kApi), 0);
}

// The ports asked for are held from open() on, before any socket of the service's exists, and a port
// held with no socket takes no connection: a user's listener already there gets none, and no user binds.
TEST_F(PortGuardTest, PortsAreHeldFromOpenOnWithOrWithoutASocket) {
  auto users = user_listener({kV4Any, SOCK_STREAM, true}, kApi);
  ASSERT_EQ(users->read(), 0);
  auto g = opened({kApi, kDirect});
  for (const std::uint16_t port : {kApi, kDirect}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(bind_as(user_in_cgroup(), {kV6Any, SOCK_STREAM, true, 0}, port), EPERM);
    EXPECT_EQ(connect_error(kV4Loop, port), ECONNREFUSED);
  }
  // The API port gets its socket; the direct port stays held without one.
  Fd api4 = listener({kV4Loop});
  guard(*g, {{api4.fd(), kApi}}, {kDirect});
  Fd c = connect_to(kV4Loop, kApi);
  EXPECT_TRUE(accepts(api4.fd()));
  EXPECT_EQ(connect_error(kLan, kDirect), ECONNREFUSED);
  EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Any, SOCK_DGRAM}, kDirect), EPERM);
  // A second open() (the next service process) keeps what is held and adds to it.
  auto next = opened({kOther});
  EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Loop}, kApi), EPERM);
  EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Loop}, kOther), EPERM);
  Fd again = connect_to(kV4Loop, kApi);
  EXPECT_TRUE(accepts(api4.fd()));
  users->go();
  EXPECT_EQ(users->exit_code(), 0) << "connections that reached the user's listener";
}

// A port the kernel picks for a user's socket (a bind to port 0; listen(), connect() or sendto() on an
// unbound socket) runs no bind program. The guarded ports are on the reserved list, which every such pick
// skips: with the socket's range narrowed to a guarded port, the pick fails. Under the list, where it
// could not be written, a bind to port 0 that lands there is refused after the fact and a listener that
// lands there gets no connection. The steered ports are refused to users as the guarded ones are.
// Datagrams are not steered: root's own UDP socket on a guarded port (a direct session's media) gets them.
TEST_F(PortGuardTest, WhatAnAutomaticPortReachesGetsNothing) {
  // A guarded port inside the automatic range, where the kernel narrows a socket's range to it.
  constexpr std::uint16_t kInRange = 45678;
  unsigned low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (kInRange < low || kInRange > high) GTEST_SKIP() << "the automatic range " << low << "-" << high << " is elsewhere";
  auto g = opened({kInRange});
  Fd root_tcp = listener({kV6Any, SOCK_STREAM, false, 0}), elsewhere = listener({kV4Loop}, kOther);
  guard(*g, {{root_tcp.fd(), kInRange}});
  {
    Fd media;
    ASSERT_EQ(bind_socket({kV4Any, SOCK_DGRAM}, kInRange, &media), 0);
    Fd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t len = 0;
    const auto to = address(kV4Loop, kInRange, len);
    ASSERT_EQ(::sendto(sender.fd(), "m", 1, 0, reinterpret_cast<const sockaddr*>(&to), len), 1);
    // Queued before sendto() returns on loopback, or dropped.
    char byte = 0;
    EXPECT_EQ(::recv(media.fd(), &byte, 1, MSG_DONTWAIT), 1) << "root's datagram socket on the guarded port";
  }
  enum How { kBindZero, kListen, kConnect, kSendto };
  struct Case {
    const char* what;
    int type;
    How how;
  };
  // The user's socket reports the errno of its call (or the port it landed on, as a negative number),
  // then on "go" what reached it.
  auto user_picks = [&](const Case& c) {
    return std::make_unique<Child>(user_in_cgroup(), [&c, kInRange](int pipe) {
      Fd fd(::socket(AF_INET, c.type | SOCK_CLOEXEC, 0));
      const std::uint32_t range = (std::uint32_t{kInRange} << 16) | kInRange;
      if (::setsockopt(fd.fd(), IPPROTO_IP, IP_LOCAL_PORT_RANGE, &range, sizeof range) != 0) {
        Child::report(pipe, 1000 + errno);
        return 0;
      }
      socklen_t len = 0;
      const auto any = address(kV4Any, 0, len);
      const auto other = address(kV4Loop, kOther, len);
      const auto* to = reinterpret_cast<const sockaddr*>(&other);
      bool ok = false;
      switch (c.how) {
        case kBindZero: ok = ::bind(fd.fd(), reinterpret_cast<const sockaddr*>(&any), len) == 0; break;
        case kListen: ok = ::listen(fd.fd(), 8) == 0; break;
        case kConnect: ok = ::connect(fd.fd(), to, len) == 0; break;
        case kSendto: ok = ::sendto(fd.fd(), "u", 1, 0, to, len) == 1; break;
      }
      const int err = ok ? 0 : errno;
      sockaddr_in own{};
      socklen_t own_len = sizeof own;
      ::getsockname(fd.fd(), reinterpret_cast<sockaddr*>(&own), &own_len);
      Child::report(pipe, err ? err : -ntohs(own.sin_port));
      Child::wait_go(pipe);
      return c.how == kListen ? Child::waiting(fd.fd()) : 0;
    });
  };

  const Case picks[] = {
      {"tcp bind(0)", SOCK_STREAM, kBindZero}, {"udp bind(0)", SOCK_DGRAM, kBindZero},
      {"tcp listen() unbound", SOCK_STREAM, kListen}, {"tcp connect() unbound", SOCK_STREAM, kConnect},
      {"udp sendto() unbound", SOCK_DGRAM, kSendto},
  };
  for (const auto& c : picks) {
    SCOPED_TRACE(c.what);
    const int got = user_picks(c)->read();
    if (got > 1000) GTEST_SKIP() << "no IP_LOCAL_PORT_RANGE here: " << std::strerror(got - 1000);
    EXPECT_NE(got, -kInRange) << "landed on the guarded port";
    EXPECT_TRUE(got == EADDRINUSE || got == EADDRNOTAVAIL || got == EAGAIN)
        << got << " " << std::strerror(std::max(got, 0));
  }
  drain(elsewhere.fd());

  // The list as it is where it cannot be written: the guard's programs still answer.
  set_reserved_ports("");
  const Case under_the_list[] = {
      {"tcp bind(0)", SOCK_STREAM, kBindZero}, {"udp bind(0)", SOCK_DGRAM, kBindZero},
      {"tcp listen() unbound", SOCK_STREAM, kListen},
  };
  for (const auto& c : under_the_list) {
    SCOPED_TRACE(std::string(c.what) + ", not reserved");
    auto user = user_picks(c);
    const int got = user->read();
    if (c.how == kBindZero) {
      EXPECT_EQ(got, EPERM);
      continue;
    }
    ASSERT_EQ(got, -kInRange) << "the socket did not land on the guarded port";
    Fd caller = connect_to(kV4Loop, kInRange);
    EXPECT_TRUE(accepts(root_tcp.fd()));
    user->go();
    EXPECT_EQ(user->exit_code(), 0) << "what reached the user's socket";
  }
  for (std::uint16_t p = conn::kSteeredFirst; p <= conn::kSteeredLast; ++p)
    EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Loop}, p), EPERM) << p;
}

// A guard pinned where it cannot be taken up (a folder others own or may enter, a pin that is not what
// its name says) is taken out of force and a new one put in: one set of programs attached, and it holds,
// with no moment between the two when a user can bind the port.
TEST_F(PortGuardTest, AGuardThatCannotBeTakenUpIsReplaced) {
  const struct {
    const char* what;
    std::function<void(const std::string& pins)> spoil;
  } cases[] = {
      {"folder open to others", [](const std::string& pins) { ASSERT_EQ(::chmod(pins.c_str(), 0755), 0); }},
      {"folder of another owner", [](const std::string& pins) { ASSERT_EQ(::chown(pins.c_str(), kUser, kUser), 0); }},
      {"a map where a link belongs",
       [](const std::string& pins) {
         const std::string gen = generation_of(pins);
         Fd map(bpf_obj_get((gen + "/ports").c_str()));
         ASSERT_EQ(::unlink((gen + "/steer").c_str()), 0);
         ASSERT_EQ(bpf_obj_pin(map.fd(), (gen + "/steer").c_str()), 0);
       }},
      // As an older layout left it: the datagram program never attached.
      {"no datagram link",
       [](const std::string& pins) { ASSERT_EQ(::unlink((generation_of(pins) + "/udp_in").c_str()), 0); }},
  };
  auto users = user_listener({kV4Any, SOCK_STREAM, true}, kApi);
  ASSERT_EQ(users->read(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    { auto first = opened({kApi}); }
    c.spoil(places_.pins);
    // A user binding the port all the while: the old guard holds it until the new one does.
    Child spinner(user_in_cgroup(), [](int pipe) {
      pollfd stop{pipe, POLLIN, 0};
      int tries = 0, bound = 0;
      Child::report(pipe, 0);
      while (::poll(&stop, 1, 0) == 0) bound += bind_socket({kV4Loop, SOCK_STREAM, true}, kApi) == 0, ++tries;
      Child::report(pipe, tries);
      return bound;
    });
    ASSERT_EQ(spinner.read(), 0);
    auto second = opened({kApi});
    spinner.go();
    EXPECT_GT(spinner.read(), 0);
    EXPECT_EQ(spinner.exit_code(), 0) << "binds that got the port while the guard was replaced";
    struct stat st{};
    ASSERT_EQ(::lstat(places_.pins.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(attached(netns_.fd(), BPF_SK_LOOKUP), 1u);
    EXPECT_EQ(attached(cgroup_fd_.fd(), BPF_CGROUP_INET4_BIND), 1u);
    EXPECT_EQ(attached(cgroup_fd_.fd(), BPF_CGROUP_INET6_POST_BIND), 1u);
    EXPECT_EQ(attached(cgroup_fd_.fd(), BPF_CGROUP_INET_INGRESS), 1u);
    Fd own = listener({kV4Loop});
    guard(*second, {{own.fd(), kApi}});
    Fd call = connect_to(kV4Loop, kApi);
    EXPECT_TRUE(accepts(own.fd()));
    EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Loop, SOCK_STREAM, true}, kApi), EPERM);
    ASSERT_TRUE(second->remove());
  }
  users->go();
  EXPECT_EQ(users->exit_code(), 0);
}

}  // namespace
}  // namespace zelk::platform::guard_test
