// The guard a service process finds pinned, as root: taken up only when it is whole and in force here,
// else replaced with no moment free, whatever a user put at the pins' place or a kill interrupted; and the
// identity the bind programs judge.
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

// Pins whose links were detached (an uninstaller stopped between its detach and its unlink, `bpftool link
// detach`) hold nothing: the next start puts a guard in force rather than take them up, whichever went.
TEST_F(PortGuardTest, PinsWhoseLinksAreDetachedAreReplaced) {
  const std::vector<std::vector<const char*>> detached = {
      {"steer", "bind4", "bind6", "post_bind4", "post_bind6", "udp_in"}, {"steer"}, {"bind6"}, {"post_bind4"},
      {"udp_in"}};
  for (const auto& links : detached) {
    SCOPED_TRACE(::testing::PrintToString(links));
    { auto first = opened({kApi}); }
    const std::string gen = generation_of(places_.pins);
    for (const char* name : links) {
      Fd link(bpf_obj_get((gen + "/" + name).c_str()));
      ASSERT_GE(link.fd(), 0) << name;
      ASSERT_EQ(bpf_link_detach(link.fd()), 0) << name;
    }
    auto second = opened({kApi});
    expect_in_force(*second, kApi);
    EXPECT_NE(generation_of(places_.pins), gen) << "the dead pins were taken up";
    ASSERT_TRUE(second->remove());
  }
}

// A guard pinned by the service run in another network namespace (a container, `ip netns exec`) guards
// that namespace, not this one: it is replaced here, whether the other namespace still lives or is gone.
TEST_F(PortGuardTest, AnotherNamespacesGuardIsReplaced) {
  for (const bool alive : {true, false}) {
    SCOPED_TRACE(alive ? "the other namespace alive" : "the other namespace gone");
    const auto places = places_;
    Child other({.user = false, .own_netns = true}, [places](int pipe) {
      const std::uint16_t ports[] = {kApi};
      Child::report(pipe, make_port_guard(places)->open(ports) ? 0 : 1);
      Child::wait_go(pipe);
      return 0;
    });
    ASSERT_EQ(other.read(), 0);
    if (!alive) other.kill();
    auto here = opened({kApi});
    expect_in_force(*here, kApi);
    ASSERT_TRUE(here->remove());
  }
}

// On a bpffs open to everyone (mounted with no mode, by hand, by fstab or by a container: 1777), a user's
// folder at the guard's place, made before the first start or let in later by the guard's folder opened to
// others, is moved out of the way and the guard is in force all the same. The guard's own folder there is
// one no user can rename, remove or add to.
TEST_F(PortGuardTest, WhatAUserPutsAtThePinsPlaceIsMovedAside) {
  const std::string fs = bpffs("");
  ASSERT_FALSE(fs.empty()) << std::strerror(errno);
  struct stat st{};
  ASSERT_EQ(::stat(fs.c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 01777u) << "the kernel's default mode";
  places_.pins = fs + "/zelkremote";
  const std::string pins = places_.pins;
  // What a user can make on a bpffs: folders, named as the guard's own would be.
  auto plant = [&] {
    Child user({.user = true}, [pins](int) {
      if (::mkdir(pins.c_str(), 0777) != 0 && errno != EEXIST) return 1;
      for (const char* sub : {"/g1", "/g1/steer", "/g1/ports", "/g9", "/zz"})
        if (::mkdir((pins + sub).c_str(), 0777) != 0) return 2;
      return 0;
    });
    return user.exit_code();
  };
  auto moved_aside_is_gone = [&] {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(fs.c_str())) {
      while (const dirent* e = ::readdir(d))
        if (std::string_view(e->d_name).starts_with("zelkremote")) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    EXPECT_EQ(names, std::vector<std::string>{"zelkremote"});
  };
  auto roots_alone = [&] {
    ASSERT_EQ(::lstat(pins.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  };

  ASSERT_EQ(plant(), 0);
  auto g = opened({kApi});
  roots_alone();
  moved_aside_is_gone();
  expect_in_force(*g, kApi);

  Child tries({.user = true}, [pins](int) {
    const std::string away = pins + "x";
    int got = 0;
    got |= (::rename(pins.c_str(), away.c_str()) == 0) << 0;
    got |= (::rmdir(pins.c_str()) == 0) << 1;
    got |= (::mkdir((pins + "/g7").c_str(), 0777) == 0) << 2;
    return got;
  });
  EXPECT_EQ(tries.exit_code(), 0) << "a user changed the guard's folder";

  // The folder opened to others by hand: a user's folders get in, and the next start moves it all aside
  // with no moment when the port is free.
  g.reset();
  ASSERT_EQ(::chmod(pins.c_str(), 0777), 0);
  auto user = spinner(user_in_cgroup(), kApi);
  ASSERT_EQ(user->read(), 0);
  ASSERT_EQ(plant(), 2) << "g1 is the guard's own";
  Child more({.user = true}, [pins](int) { return ::mkdir((pins + "/g8").c_str(), 0777) == 0 ? 0 : 1; });
  ASSERT_EQ(more.exit_code(), 0);
  g = opened({kApi});
  user->go();
  EXPECT_GT(user->read(), 0);
  EXPECT_EQ(user->exit_code(), 0) << "binds that got the port while the guard was replaced";
  roots_alone();
  moved_aside_is_gone();
  expect_in_force(*g, kApi);
}

// A service killed at any moment while it replaces a guard it cannot take up leaves a guard in force,
// which the next start takes up or replaces, leaving one guard pinned and attached: a user binding the
// port all the while never gets it.
TEST_F(PortGuardTest, AKillDuringAReplacementLeavesAGuardInForce) {
  { auto first = opened({kApi}); }
  auto user = spinner(user_in_cgroup(), kApi);
  ASSERT_EQ(user->read(), 0);
  const auto places = places_;
  auto replacing = [&] {
    return std::make_unique<Child>(Child::Options{.user = false}, [places](int pipe) {
      const std::uint16_t ports[] = {kApi};
      Child::report(pipe, 0);
      Child::report(pipe, make_port_guard(places)->open(ports) ? 1 : 2);
      Child::wait_go(pipe);
      return 0;
    });
  };
  // What makes a guard one that cannot be taken up, by turns: a folder others may enter, maps of another
  // layout.
  auto spoil = [&](int trial) {
    if (trial % 2 == 0) ASSERT_EQ(::chmod(places_.pins.c_str(), 0755), 0);
    else pin_smaller_rules();
  };
  // How long a replacement takes here, whole: the kills fall anywhere in it.
  spoil(0);
  std::chrono::nanoseconds took{};
  {
    auto whole = replacing();
    ASSERT_EQ(whole->read(), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(whole->read(), 1);
    took = std::chrono::steady_clock::now() - start;
  }
  const auto seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> at(0, took.count() * 5 / 4);
  for (int trial = 0; trial < 60 && !HasFatalFailure(); ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial) + ", seed " + std::to_string(seed));
    spoil(trial);
    auto killed = replacing();
    ASSERT_EQ(killed->read(), 0);
    std::this_thread::sleep_for(std::chrono::nanoseconds(at(random)));
    killed->kill();
    EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Loop, SOCK_STREAM, true}, kApi), EPERM) << "no guard after the kill";
    {
      auto next = opened({kApi});
      EXPECT_EQ(attached(netns_.fd(), BPF_SK_LOOKUP), 1u);
      EXPECT_EQ(attached(cgroup_fd_.fd(), BPF_CGROUP_INET4_BIND), 1u);
      EXPECT_EQ(attached(cgroup_fd_.fd(), BPF_CGROUP_INET6_POST_BIND), 1u);
      EXPECT_EQ(attached(cgroup_fd_.fd(), BPF_CGROUP_INET_INGRESS), 1u);
    }
    int gens = 0;
    if (DIR* d = ::opendir(places_.pins.c_str())) {
      while (const dirent* e = ::readdir(d)) gens += e->d_name[0] != '.';
      ::closedir(d);
    }
    EXPECT_EQ(gens, 1) << "what the next start left pinned";
  }
  user->go();
  EXPECT_GT(user->read(), 0);
  EXPECT_EQ(user->exit_code(), 0) << "binds that got the port";
}

// The bind programs judge the identity a process acts with, as the kernel's own test of a port below 1024
// does: a set-user-ID root program run by a user binds the ports the guard refuses to users, and glibc's
// rresvport() finds a port from 1023 down; root acting as a user is refused as the user is.
TEST_F(PortGuardTest, BindsAreJudgedByTheEffectiveUid) {
  auto g = opened({kApi});
  const Child::Options setuid_root{.user = true, .cgroup = places_.cgroup, .real = kUser, .effective = 0},
      root_as_user{.user = true, .cgroup = places_.cgroup, .real = 0, .effective = kUser};
  for (std::uint16_t p = conn::kSteeredFirst; p <= conn::kSteeredLast; ++p)
    EXPECT_EQ(bind_as(setuid_root, {kV4Loop}, p), 0) << p;
  EXPECT_EQ(bind_as(setuid_root, {kV4Any, SOCK_DGRAM}, kApi), 0);
  EXPECT_EQ(bind_as(root_as_user, {kV4Loop}, kApi), EPERM);
  EXPECT_EQ(bind_as(root_as_user, {kV6Any, SOCK_DGRAM}, kApi), EPERM);
  Child reserved(setuid_root, [](int) {
    int port = 1023;
    Fd s(::rresvport(&port));
    if (!s) return 100 + errno;
    return port == 1023 ? 0 : 1;
  });
  EXPECT_EQ(reserved.exit_code(), 0) << "rresvport(): 1 another port than 1023, 100+errno failed";
}

// On a kernel without BTF (here a BTF file that is not there, as libbpf then finds none to fit the reads
// of the credentials to) the bind programs judge the real uid: a user is refused, and so is a set-user-ID
// root program run by one, while root acting as a user binds. The rest of the guard stays whole, and the
// service is told once however often the guard is opened.
TEST_F(PortGuardTest, WithoutBtfBindsAreJudgedByTheRealUid) {
  struct NoBtf {
    NoBtf() { ::setenv("ZELK_TEST_PORT_GUARD_BTF", "/nonexistent/vmlinux", 1); }
    ~NoBtf() {
      ::unsetenv("ZELK_TEST_PORT_GUARD_BTF");
      log::set_sink_for_tests(nullptr);
    }
  } no_btf;
  std::vector<std::string> said;
  log::set_sink_for_tests([&](log::Level, std::string_view, std::string_view line) { said.emplace_back(line); });
  auto g = opened({kApi});
  const std::uint16_t again[] = {kApi, kDirect};
  ASSERT_TRUE(g->open(again));  // a start over its own pins: taken up, with the same programs
  expect_in_force(*g, kApi);
  const Child::Options setuid_root{.user = true, .cgroup = places_.cgroup, .real = kUser, .effective = 0},
      root_as_user{.user = true, .cgroup = places_.cgroup, .real = 0, .effective = kUser};
  EXPECT_EQ(bind_as(setuid_root, {kV4Loop}, conn::kSteeredFirst), EPERM);
  EXPECT_EQ(bind_as(setuid_root, {kV4Any, SOCK_DGRAM}, kApi), EPERM);
  EXPECT_EQ(bind_as(root_as_user, {kV4Loop}, kOther), 0);
  EXPECT_EQ(bind_as(root_as_user, {kV6Any, SOCK_DGRAM}, kApi), 0);
  EXPECT_EQ(std::count_if(said.begin(), said.end(),
                          [](const std::string& l) { return l.find("gerçek kimliklerine bakıyor") != std::string::npos; }),
            1)
      << ::testing::PrintToString(said);
}

}  // namespace
}  // namespace zelk::platform::guard_test
