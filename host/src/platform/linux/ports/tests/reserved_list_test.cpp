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
// administrator's entries all stay, through the guard's additions, a change of its set (which takes one
// of its ports off) and remove(), and no port anybody did not write appears. The longest list cuts an
// entry right where an 8,191-character reader would stop.
TEST_F(PortGuardTest, ALongListIsKeptWholeAndNothingIsInvented) {
  for (const int count : {1000, 1600}) {
    const std::string admin = odd_ports(count);
    SCOPED_TRACE(std::to_string(admin.size()) + " characters");
    set_reserved_ports(admin);
    ASSERT_EQ(reserved_ports(), admin);
    auto g = opened({45678});
    EXPECT_EQ(differences(admin + ",45678"), "");
    guard(*g, {}, {45679});
    EXPECT_EQ(differences(admin + ",45679"), "");
    ASSERT_TRUE(g->remove());
    EXPECT_EQ(differences(admin), "");
  }
  set_reserved_ports("");
}

// The administrator rewrites the list over and over (as `sysctl --system` does), each time with an entry
// of its own, while the guard puts its port back as often as it can: the lists the administrator wrote
// are still there when it looks, whatever the guard wrote meanwhile. The kernel's own update of the list
// is not atomic (word by word, under no lock), so two writes at the very same instant can still lose a
// word of either: a few times in 20,000 rewrites here, where an addition that reads the list and writes
// it back whole loses thousands.
TEST_F(PortGuardTest, AnAdditionNeverLosesWhatTheAdministratorWritesMeanwhile) {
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
    guard(*g, {}, {45678});
    // The child's report ends the rounds; a child that died ends them too (its report never comes).
    if (admin.ready()) break;
  }
  const int lost = admin.read();
  std::printf("  figures: the administrator's entries lost %d times over 20000 rewrites, %d additions\n", lost, rounds);
  EXPECT_GE(lost, 0) << "the administrator's process failed";
  EXPECT_LT(lost, 200);
}

// The guarded ports go on the reserved list beside what the administrator put there, and only those the
// guard added come off again: when the set changes, across a restart of the service or a replaced guard,
// and at remove().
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
      {"a port change gives back the guard's own",
       [&] { guard(*g, {}, {45679, 45680}); }, "8080,9000-9010,9999,45679-45680"},
      {"the administrator's port stays when the guard lets it go", [&] { guard(*g, {}, {45681}); },
       "8080,9000-9010,9999,45679,45681"},
      {"a restarted service still knows its own",
       [&] {
         g.reset();
         g = opened({45681});
         guard(*g, {}, {45682});
       },
       "8080,9000-9010,9999,45679,45682"},
      {"a guard replaced for another layout hands its record on",
       [&] {
         g.reset();
         pin_smaller_rules();
         g = opened({45682});
         guard(*g, {}, {45683});
       },
       "8080,9000-9010,9999,45679,45683"},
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
  EXPECT_EQ(reserved_ports(), std::to_string(kDirect));
  EXPECT_EQ(std::count_if(said.begin(), said.end(),
                          [](const std::string& l) { return l.find("portlardan ayrılamadı") != std::string::npos; }),
            1)
      << ::testing::PrintToString(said);
}

}  // namespace
}  // namespace zelk::platform::guard_test
