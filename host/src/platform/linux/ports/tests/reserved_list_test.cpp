// The guard's entries on the network namespace's list of reserved ports: added beside the administrator's,
// kept there, and the only ones taken off again.
#include <set>
#include <sstream>

#include "guard_test_support.hpp"

namespace zelk::platform::guard_test {
namespace {

// A list of that many single ports from 20001 on, every other one ("20001,20003,..."), as the kernel
// writes it: six characters an entry.
std::string odd_ports(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(20001 + 2 * i);
  return text;
}

std::set<std::string> entries(const std::string& list) {
  std::set<std::string> out;
  std::istringstream in(list);
  for (std::string e; std::getline(in, e, ',');) out.insert(e);
  return out;
}

// Nothing where the list is `wanted`; else how many of its entries it keeps, and which entries it has
// that `wanted` has not.
std::string differences(const std::string& wanted) {
  const std::string got = reserved_ports();
  if (got == wanted) return "";
  const auto w = entries(wanted), g = entries(got);
  std::size_t kept = 0;
  std::string invented;
  for (const auto& e : w) kept += g.count(e);
  for (const auto& e : g)
    if (!w.count(e)) invented += " " + e;
  return std::to_string(kept) + " of " + std::to_string(w.size()) + " kept, not written:" + invented;
}

// Lists longer than the page the kernel takes in one write() and than any one buffer of a reader: the
// administrator's entries all stay, through the guard's additions, a change of its set and remove(), and
// no port anybody did not write appears. The longest list cuts an entry right where an 8,191-character
// reader would stop.
TEST_F(PortGuardTest, ALongListIsKeptWholeAndNothingIsInvented) {
  for (const int count : {1000, 1600}) {
    const std::string admin = odd_ports(count);
    SCOPED_TRACE(std::to_string(admin.size()) + " characters");
    set_reserved_ports(admin);
    ASSERT_EQ(reserved_ports(), admin);
    auto g = opened({45678});
    EXPECT_EQ(differences(admin + ",45678"), "");
    guard(*g, {}, {45679});
    EXPECT_EQ(differences(admin + ",45678-45679"), "");
    ASSERT_TRUE(g->remove());
    EXPECT_EQ(differences(admin), "");
  }
  set_reserved_ports("");
}

// The administrator rewrites the list over and over (as `sysctl --system` does), each time with an entry
// of its own, while the guard changes its set back and forth and puts its ports back as often as it can:
// the lists the administrator wrote are still there when it looks, whatever the guard wrote meanwhile.
// The kernel's own update of the list is not atomic (word by word, under no lock), so two writes at the
// very same instant can still lose a word of either: a few times in 20,000 rewrites here, where a guard
// that reads the list and writes it back whole loses a write in every few changes.
TEST_F(PortGuardTest, TheGuardNeverLosesWhatTheAdministratorWritesMeanwhile) {
  auto g = opened({45678});
  Child admin({.user = false}, [](int pipe) {
    int lost = 0;
    for (int i = 0; i < 20000; ++i) {
      const std::string own = "9001,9003,9005," + std::to_string(10000 + i);
      Fd f(::open("/proc/sys/net/ipv4/ip_local_reserved_ports", O_WRONLY | O_CLOEXEC));
      if (::write(f.fd(), (own + "\n").data(), own.size() + 1) != static_cast<ssize_t>(own.size() + 1)) return -2;
      const auto listed = entries(reserved_ports());
      for (const auto& e : entries(own)) lost += !listed.count(e);
    }
    Child::report(pipe, lost);
    return 0;
  });
  int rounds = 0;
  for (;; ++rounds) {
    guard(*g, {}, rounds % 2 ? std::vector<std::uint16_t>{45678} : std::vector<std::uint16_t>{45678, 45679});
    // The child's report ends the rounds; a child that died ends them too (its report never comes).
    if (admin.ready()) break;
  }
  const int lost = admin.read();
  std::printf("  figures: the administrator's entries lost %d times over 20000 rewrites, %d changes\n", lost, rounds);
  EXPECT_GE(lost, 0) << "the administrator's process failed";
  EXPECT_LT(lost, 100);
}

// The guarded ports go on the reserved list beside what the administrator put there and stay there while
// the guard is in force, whatever its set (taking one off would rewrite the list whole); only those the
// guard added come off, at remove(), across a restart of the service or a replaced guard.
TEST_F(PortGuardTest, TheReservedListKeepsTheAdministratorsEntries) {
  set_reserved_ports("8080,9000-9010,45679");
  std::unique_ptr<PortGuard> g;
  const struct {
    const char* what;
    std::function<void()> act;
    const char* listed;
  } steps[] = {
      {"open() adds its ports, one already there", [&] { g = opened({45678, 45679}); }, "8080,9000-9010,45678-45679"},
      {"the same set again", [&] { guard(*g, {}, {45678, 45679}); }, "8080,9000-9010,45678-45679"},
      {"the administrator adds one meanwhile", [&] { set_reserved_ports(reserved_ports() + ",9999"); },
       "8080,9000-9010,9999,45678-45679"},
      {"the list rewritten without the guard's, as `sysctl --system` does", [&] { set_reserved_ports("8080,9000-9010,9999,45679"); },
       "8080,9000-9010,9999,45679"},
      {"put back at the next check", [&] { g->restore_reserved(); }, "8080,9000-9010,9999,45678-45679"},
      {"a port change adds the new one and leaves the list as it is",
       [&] { guard(*g, {}, {45679, 45680}); }, "8080,9000-9010,9999,45678-45680"},
      {"and again", [&] { guard(*g, {}, {45681}); }, "8080,9000-9010,9999,45678-45681"},
      {"a restarted service still knows its own",
       [&] {
         g.reset();
         g = opened({45681});
         guard(*g, {}, {45682});
       },
       "8080,9000-9010,9999,45678-45682"},
      {"a guard replaced for another layout hands its record on",
       [&] {
         g.reset();
         pin_smaller_rules();
         g = opened({45682});
         guard(*g, {}, {45683});
       },
       "8080,9000-9010,9999,45678-45683"},
      {"remove() leaves the administrator's", [&] { ASSERT_TRUE(g->remove()); }, "8080,9000-9010,9999,45679"},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(reserved_ports(), step.listed) << step.what;
  }
  set_reserved_ports("");
}

// A reserved list that cannot be written (a read-only file mounted over it, in the test's own mount
// namespace) leaves the guard in force, is said once however often the set changes meanwhile, and is
// written once it can be again.
TEST_F(PortGuardTest, AListThatCannotBeWrittenLeavesTheGuardAsItIs) {
  const char* const list = "/proc/sys/net/ipv4/ip_local_reserved_ports";
  char stand_in[] = "/tmp/zelk-reserved-XXXXXX";
  {
    Fd f(::mkstemp(stand_in));
    ASSERT_TRUE(f) << std::strerror(errno);
    ASSERT_EQ(::write(f.fd(), "\n", 1), 1);
  }
  const int bound = ::mount(stand_in, list, nullptr, MS_BIND, nullptr);
  const int bind_error = errno;
  // The mount keeps the file for as long as it is there; nothing is left in /tmp whatever fails below.
  ::unlink(stand_in);
  ASSERT_EQ(bound, 0) << std::strerror(bind_error);
  ASSERT_EQ(::mount(nullptr, list, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  std::vector<std::string> said;
  log::set_sink_for_tests([&](log::Level, std::string_view, std::string_view line) { said.emplace_back(line); });
  auto g = opened({kDirect});
  for (const std::uint16_t port : {kOther, kSpare}) {
    guard(*g, {}, {kDirect, port});
    g->restore_reserved();
  }
  EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Any, SOCK_DGRAM}, kDirect), EPERM);
  EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Loop}, kSpare), EPERM);
  ::umount2(list, MNT_DETACH);
  g->restore_reserved();
  EXPECT_EQ(reserved_ports(), std::to_string(kDirect) + "," + std::to_string(kSpare));
  guard(*g, {}, {kDirect});
  log::set_sink_for_tests(nullptr);
  EXPECT_EQ(reserved_ports(), std::to_string(kDirect) + "," + std::to_string(kSpare));
  ASSERT_TRUE(g->remove());
  EXPECT_EQ(reserved_ports(), "");
  EXPECT_EQ(std::count_if(said.begin(), said.end(),
                          [](const std::string& l) { return l.find("portlardan ayrılamadı") != std::string::npos; }),
            1)
      << ::testing::PrintToString(said);
}

// Whatever the administrator writes, and whenever: remove() (the uninstaller's) leaves the list exactly as
// the administrator last wrote it, the guard's entries gone and none of the administrator's cut.
TEST_F(PortGuardTest, RemoveLeavesExactlyTheAdministratorsList) {
  std::unique_ptr<PortGuard> g;
  auto pins_mode = [&](mode_t mode) { ASSERT_EQ(::chmod(places_.pins.c_str(), mode), 0) << std::strerror(errno); };
  auto pins_owner = [&](uid_t uid) { ASSERT_EQ(::chown(places_.pins.c_str(), uid, uid), 0) << std::strerror(errno); };
  // The service's pass that puts its ports back on the list.
  auto pass = [&] { g->restore_reserved(); };
  const struct {
    const char* what;
    std::string admin;  // the list before the guard
    std::vector<std::uint16_t> held;
    std::function<void()> then;  // with the guard in force (and pinned: reset() is a service's stop)
    std::string left;
  } cases[] = {
      {"the administrator's range written over a guard's port, seen by the service", "", {45115},
       [&] { set_reserved_ports("45100-45130"); pass(); }, "45100-45130"},
      {"the same, removed with no pass of the service between", "8080", {45115},
       [&] { set_reserved_ports("8080,45100-45130"); }, "8080,45100-45130"},
      {"the same, written while no service ran", "", {45115},
       [&] {
         g.reset();
         set_reserved_ports("1000-2000,45100-45130");
         g = opened({45115});
       },
       "1000-2000,45100-45130"},
      {"a rewrite without the guard's ports, put back at the next pass", "8080", {45115, 45116},
       [&] {
         set_reserved_ports("9000");
         pass();
         EXPECT_EQ(reserved_ports(), "9000,45115-45116");
       },
       "9000"},
      {"a folder replaced for its mode", "21117", {21118, 21119},
       [&] {
         g.reset();
         pins_mode(0755);
         g = opened({21118, 21119});
       },
       "21117"},
      {"a folder replaced for its owner", "21117", {21118, 21119},
       [&] {
         g.reset();
         pins_owner(kUser);
         g = opened({21118, 21119});
       },
       "21117"},
      {"a folder of the wrong mode found by the uninstaller", "21117", {21118, 21119},
       [&] {
         g.reset();
         pins_mode(0755);
         g = make_port_guard(places_);
       },
       "21117"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_reserved_ports(c.admin);
    g = opened(c.held);
    c.then();
    ASSERT_TRUE(g->remove());
    EXPECT_EQ(reserved_ports(), c.left);
  }
  set_reserved_ports("");
}

// A user spinning on sendto() from unbound datagram sockets whose automatic range is narrowed to the
// guarded ports (IP_LOCAL_PORT_RANGE) while the guard changes its set over a list of 1,500 entries, held
// ports at its end: the kernel never gives the user a held port, so no write of the guard's leaves one off
// the list for an instant.
TEST_F(PortGuardTest, TheGuardsOwnWritesNeverLeaveAHeldPortOff) {
  constexpr std::uint16_t kLow = 45670, kHeld = 45680, kHigh = 45690;
  set_reserved_ports(odd_ports(1500));
  auto g = opened({kHeld});
  Child user({.user = true}, [](int pipe) {
    int tries = 0, held = 0;
    pollfd stop{pipe, POLLIN, 0};
    Child::report(pipe, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(9);
    while (::poll(&stop, 1, 0) == 0) {
      Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const std::uint32_t range = std::uint32_t{kHigh} << 16 | kLow;
      if (::setsockopt(s.fd(), IPPROTO_IP, IP_LOCAL_PORT_RANGE, &range, sizeof range) != 0) return 3;
      ++tries;
      if (::sendto(s.fd(), "u", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 1) continue;
      sockaddr_in own{};
      socklen_t len = sizeof own;
      if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&own), &len) == 0 && ntohs(own.sin_port) == kHeld) ++held;
    }
    Child::report(pipe, tries);
    Child::report(pipe, held);
    return 0;
  });
  ASSERT_EQ(user.read(), 0) << "the user's process did not start";
  // Changes that add and drop ports of the range, a few thousand times, the user sending all along.
  constexpr int kChanges = 3000;
  for (int i = 0; i < kChanges; ++i) {
    const std::uint16_t other = static_cast<std::uint16_t>(kLow + 1 + i % 8);
    guard(*g, {}, i % 2 ? std::vector<std::uint16_t>{kHeld} : std::vector<std::uint16_t>{kHeld, other});
    if (user.ready()) break;  // a user's process that ended early ends the changes
  }
  user.go();
  const int tries = user.read(), held = user.read();
  std::printf("  figures: %d sendto() over %d changes, %d given the held port\n", tries, kChanges, held);
  EXPECT_GT(tries, 0) << "the user never sent";
  EXPECT_EQ(held, 0);
  ASSERT_TRUE(g->remove());
  EXPECT_EQ(reserved_ports(), odd_ports(1500));
  set_reserved_ports("");
}

}  // namespace
}  // namespace zelk::platform::guard_test
