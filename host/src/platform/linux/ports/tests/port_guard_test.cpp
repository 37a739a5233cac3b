// The kernel's guard of the ports, for real, as root: in the test's own network namespace (with-netns),
// with the bind refusal on a cgroup of the test's (never the machine's root cgroup) and the pins on a bpffs
// mounted in a private mount namespace, so nothing outlives the test process.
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

namespace zelk::platform {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kUser = 65534;
constexpr std::uint16_t kApi = 21118, kDirect = 31200, kOther = 31201, kSpare = 31202;
// Long enough for a loaded machine; a wait for something that does come ends at once.
constexpr int kWaitMs = 30000;

using Fd = Descriptor;

struct Address {
  int family;
  const char* ip;
};

const Address kV4Loop{AF_INET, "127.0.0.1"}, kV6Loop{AF_INET6, "::1"}, kV4Any{AF_INET, "0.0.0.0"},
    kV6Any{AF_INET6, "::"}, kLan{AF_INET, "198.51.100.1"};

sockaddr_storage address(Address a, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (a.family == AF_INET) {
    auto& s = reinterpret_cast<sockaddr_in&>(ss);
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    ::inet_pton(AF_INET, a.ip, &s.sin_addr);
    len = sizeof s;
  } else {
    auto& s = reinterpret_cast<sockaddr_in6&>(ss);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    ::inet_pton(AF_INET6, a.ip, &s.sin6_addr);
    len = sizeof s;
  }
  return ss;
}

struct SocketSpec {
  Address at;
  int type = SOCK_STREAM;
  bool reuse = false;   // SO_REUSEADDR and SO_REUSEPORT
  int v6only = -1;      // -1: the system's default
};

// A bound socket, or the errno of its bind (the socket is closed then).
int bind_socket(const SocketSpec& s, std::uint16_t port, Fd* out = nullptr) {
  Fd fd(::socket(s.at.family, s.type | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (s.reuse) {
    ::setsockopt(fd.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  if (s.v6only >= 0) ::setsockopt(fd.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &s.v6only, sizeof s.v6only);
  socklen_t len = 0;
  const auto sa = address(s.at, port, len);
  if (::bind(fd.fd(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) return errno;
  if (s.type == SOCK_STREAM && ::listen(fd.fd(), 64) != 0) return errno;
  if (out) *out = std::move(fd);
  return 0;
}

Fd listener(const SocketSpec& s, std::uint16_t port = 0) {
  Fd fd;
  EXPECT_EQ(bind_socket(s, port, &fd), 0) << s.at.ip << " " << port;
  return fd;
}

// A connection to `to`, with one byte sent so that whoever accepts it can tell it from another.
Fd connect_to(Address to, std::uint16_t port) {
  Fd c(::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t len = 0;
  const auto sa = address(to, port, len);
  EXPECT_EQ(::connect(c.fd(), reinterpret_cast<const sockaddr*>(&sa), len), 0) << to.ip << " " << port;
  EXPECT_EQ(::send(c.fd(), "x", 1, MSG_NOSIGNAL), 1);
  return c;
}

// The errno of a connection to `to` (0: it was accepted by someone).
int connect_error(Address to, std::uint16_t port) {
  Fd c(::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t len = 0;
  const auto sa = address(to, port, len);
  return ::connect(c.fd(), reinterpret_cast<const sockaddr*>(&sa), len) == 0 ? 0 : errno;
}

// Whether `root` accepts the connection just made (a connection that went elsewhere never comes).
bool accepts(int root) {
  pollfd p{root, POLLIN, 0};
  if (::poll(&p, 1, kWaitMs) != 1) return false;
  Fd a(::accept4(root, nullptr, nullptr, SOCK_CLOEXEC));
  // Closed with a reset: a connection steered here sits on the guarded port, and a TIME_WAIT of root's
  // there would make the next case's bind of that port fail.
  const linger abort{1, 0};
  ::setsockopt(a.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  char byte = 0;
  return ::recv(a.fd(), &byte, 1, 0) == 1 && byte == 'x';
}

// Takes every connection waiting on `root` and closes it with a reset (see accepts()); how many there were.
int drain(int root) {
  ::fcntl(root, F_SETFL, O_NONBLOCK);
  int n = 0;
  const linger abort{1, 0};
  for (int a; (a = ::accept4(root, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) {
    ::setsockopt(a, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(a);
  }
  return n;
}

// A child process, killed and reaped when the test ends on any path. It reports an int over a socket pair
// and learns from the same pair when to go on.
class Child {
 public:
  struct Options {
    bool user = true;           // runs as uid 65534 (else stays root)
    std::string cgroup;         // joins this cgroup first
    bool own_netns = false;     // in a network namespace of its own
    // With `user`, the uids it acts with: a set-user-ID root program run by a user has a real uid of the
    // user's and an effective one of root's; root that dropped its effective uid the other way round.
    uid_t real = kUser, effective = kUser;
  };

  Child(const Options& o, std::function<int(int pipe)> body) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pair[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!o.cgroup.empty()) {
        std::ofstream procs(o.cgroup + "/cgroup.procs");
        procs << ::getpid() << std::flush;
        if (!procs) ::_exit(120);
      }
      if (o.own_netns && ::unshare(CLONE_NEWNET) != 0) ::_exit(121);
      if (o.user && (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(o.real, o.effective, o.effective) != 0))
        ::_exit(122);
      ::_exit(body(pair[1]));
    }
    ::close(pair[1]);
    pipe_ = Fd(pair[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next int the child reports; -1 once it has ended without.
  int read() {
    int v = -1;
    return ::recv(pipe_.fd(), &v, sizeof v, MSG_WAITALL) == sizeof v ? v : -1;
  }
  void go() { (void)::send(pipe_.fd(), "g", 1, MSG_NOSIGNAL); }
  int exit_code() {
    int status = 0;
    if (::waitpid(std::exchange(pid_, -1), &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

  static void report(int pipe, int v) { (void)::send(pipe, &v, sizeof v, MSG_NOSIGNAL); }
  static bool wait_go(int pipe) {
    char c;
    return ::recv(pipe, &c, 1, 0) == 1;
  }
  // How many connections are waiting on `fd` right now.
  static int waiting(int fd) {
    int n = 0;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    for (int a; (a = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(a);
    return n;
  }

 private:
  pid_t pid_ = -1;
  Fd pipe_;
};

// A user's listener already on a port: it reports when it listens, and on "go" how many connections
// reached it.
std::unique_ptr<Child> user_listener(const SocketSpec& s, std::uint16_t port) {
  auto c = std::make_unique<Child>(Child::Options{}, [s, port](int pipe) {
    Fd fd;
    Child::report(pipe, bind_socket(s, port, &fd));
    Child::wait_go(pipe);
    return Child::waiting(fd.fd());
  });
  return c;
}

// The errno of a bind by a process set up as `o` (0: it bound).
int bind_as(const Child::Options& o, const SocketSpec& s, std::uint16_t port) {
  Child c(o, [&](int) { return bind_socket(s, port); });
  return c.exit_code();
}

// The folder of the generation of pins in force in a guard's pins folder (the one there is).
std::string generation_of(const std::string& pins) {
  std::string found;
  if (DIR* d = ::opendir(pins.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] == 'g') found = pins + "/" + e->d_name;
    ::closedir(d);
  }
  return found;
}

std::uint32_t attached(int target_fd, bpf_attach_type type) {
  __u32 count = 0;
  if (bpf_prog_query(target_fd, type, 0, nullptr, nullptr, &count) != 0) return 9999;
  return count;
}

// The bpffs of the whole test program, in a mount namespace of its own: whatever a test leaves pinned
// goes with the process at the latest.
class GuardFs : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) return;
    char tmpl[] = "/tmp/zelk-guard-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    folder_ = tmpl;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("bpf", folder_.c_str(), "bpf", 0, "mode=0700") != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  static inline std::string folder_, error_;
  static inline bool mounted_ = false;
};
[[maybe_unused]] const auto* const kFs = ::testing::AddGlobalTestEnvironment(new GuardFs);

class PortGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (BPF programs, cgroups, other users' sockets)";
    // The guard attaches to the network namespace it runs in and writes that namespace's reserved ports.
    if (!std::getenv("ZELK_IN_NETNS")) GTEST_SKIP() << "needs a network namespace of its own (scripts/testenv/with-netns)";
    ASSERT_TRUE(GuardFs::mounted_) << "no private bpffs: " << GuardFs::error_;
    const auto root = cgroup2_root();
    if (!root) GTEST_SKIP() << "no cgroup v2 hierarchy";
    static int n = 0;
    const std::string name = "zelk-port-guard-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    places_.cgroup = *root + "/" + name;
    ASSERT_EQ(::mkdir(places_.cgroup.c_str(), 0755), 0) << std::strerror(errno);
    places_.pins = GuardFs::folder_ + "/" + name;
    netns_ = Fd(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    cgroup_fd_ = Fd(::open(places_.cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  void TearDown() override {
    if (places_.cgroup.empty()) return;
    // Every test ends with the guard removed: nothing pinned, nothing attached.
    EXPECT_TRUE(make_port_guard(places_)->remove());
    EXPECT_FALSE(exists(places_.pins));
    EXPECT_EQ(attached(netns_.fd(), BPF_SK_LOOKUP), 0u);
    EXPECT_EQ(attached(cgroup_fd_.fd(), BPF_CGROUP_INET4_BIND), 0u);
    EXPECT_EQ(attached(cgroup_fd_.fd(), BPF_CGROUP_INET6_BIND), 0u);
    EXPECT_EQ(attached(cgroup_fd_.fd(), BPF_CGROUP_INET4_POST_BIND), 0u);
    EXPECT_EQ(attached(cgroup_fd_.fd(), BPF_CGROUP_INET6_POST_BIND), 0u);
    cgroup_fd_ = Fd();
    EXPECT_EQ(::rmdir(places_.cgroup.c_str()), 0) << std::strerror(errno);
    for (const auto& m : mounts_) {
      ::umount2(m.c_str(), MNT_DETACH);
      ::rmdir(m.c_str());
    }
  }

  // A bpffs of the test's own, mounted as given, gone after the test's guard is removed.
  std::string bpffs(const char* options) {
    char tmpl[] = "/tmp/zelk-guard-fs-XXXXXX";
    if (!::mkdtemp(tmpl)) return {};
    mounts_.emplace_back(tmpl);
    if (::mount("bpf", tmpl, "bpf", 0, options) != 0) return {};
    return tmpl;
  }

  // Whether the guard is in force here, whole and once: one program on each hook, a user's bind of `port`
  // refused and a call to it steered to root's socket.
  void expect_in_force(PortGuard& g, std::uint16_t port) {
    EXPECT_EQ(attached(netns_.fd(), BPF_SK_LOOKUP), 1u);
    for (const auto type : {BPF_CGROUP_INET4_BIND, BPF_CGROUP_INET6_BIND, BPF_CGROUP_INET4_POST_BIND,
                            BPF_CGROUP_INET6_POST_BIND})
      EXPECT_EQ(attached(cgroup_fd_.fd(), type), 1u) << type;
    EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Loop, SOCK_STREAM, true}, port), EPERM);
    EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Any, SOCK_DGRAM, true}, port), EPERM);
    Fd own = listener({kV4Loop});
    guard(g, {{own.fd(), port}});
    Fd call = connect_to(kV4Loop, port);
    EXPECT_TRUE(accepts(own.fd()));
  }

  static bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::unique_ptr<PortGuard> opened(std::vector<std::uint16_t> ports = {}) {
    auto g = make_port_guard(places_);
    auto s = g->open(ports);
    EXPECT_TRUE(s) << s.error().chain();
    return g;
  }

  // The ports of `l` guarded, and `also` with no listener.
  static void guard(PortGuard& g, std::vector<GuardedListener> l, std::vector<std::uint16_t> also = {}) {
    for (const auto& one : l)
      if (std::find(also.begin(), also.end(), one.port) == also.end()) also.push_back(one.port);
    auto s = g.guard(also, l);
    ASSERT_TRUE(s) << s.error().chain();
  }

  Child::Options user_in_cgroup() const { return {.user = true, .cgroup = places_.cgroup}; }

  // How many rules the pinned rules map has room for.
  __u32 rules_places() const {
    Fd map(bpf_obj_get((generation_of(places_.pins) + "/rules").c_str()));
    bpf_map_info info{};
    __u32 len = sizeof info;
    return map && bpf_obj_get_info_by_fd(map.fd(), &info, &len) == 0 ? info.max_entries : 0u;
  }

  // The pinned rules map replaced by one of another shape, as an older build's layout: the same key and
  // value, fewer places (the verifier would take it, and half the rules would be lost).
  void pin_smaller_rules() const {
    const std::string rules = generation_of(places_.pins) + "/rules";
    Fd pinned(bpf_obj_get(rules.c_str()));
    bpf_map_info info{};
    __u32 len = sizeof info;
    ASSERT_EQ(bpf_obj_get_info_by_fd(pinned.fd(), &info, &len), 0);
    Fd smaller(bpf_map_create(BPF_MAP_TYPE_ARRAY, "zelk_rules", info.key_size, info.value_size,
                              info.max_entries / 2, nullptr));
    ASSERT_GE(smaller.fd(), 0) << std::strerror(errno);
    ASSERT_EQ(::unlink(rules.c_str()), 0);
    ASSERT_EQ(bpf_obj_pin(smaller.fd(), rules.c_str()), 0);
  }

  PortGuardPlaces places_;
  Fd netns_, cgroup_fd_;
  std::vector<std::string> mounts_;
};

// A user binding `port` over and over in the test's cgroup until told to stop: reports how many binds it
// tried, then ends with how many got the port.
std::unique_ptr<Child> spinner(const Child::Options& o, std::uint16_t port) {
  return std::make_unique<Child>(o, [port](int pipe) {
    const SocketSpec forms[] = {{kV4Loop, SOCK_STREAM, true}, {kV6Any, SOCK_DGRAM, true, 0}};
    pollfd stop{pipe, POLLIN, 0};
    int tries = 0, bound = 0;
    Child::report(pipe, 0);
    while (::poll(&stop, 1, 0) == 0)
      for (const auto& f : forms) bound += bind_socket(f, port) == 0, ++tries;
    Child::report(pipe, tries);
    return std::min(bound, 100);
  });
}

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

#ifndef IP_LOCAL_PORT_RANGE
#define IP_LOCAL_PORT_RANGE 51
#endif

// The network namespace's list of reserved ports, as the kernel writes it ("8080,9000-9010").
std::string reserved_ports() {
  std::string text;
  std::getline(std::ifstream("/proc/sys/net/ipv4/ip_local_reserved_ports"), text);
  return text;
}

void set_reserved_ports(const std::string& text) {
  std::ofstream f("/proc/sys/net/ipv4/ip_local_reserved_ports");
  f << text << "\n" << std::flush;
  ASSERT_TRUE(f) << text;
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
  for (const std::uint16_t port : {kOther, kSpare}) guard(*g, {}, {kDirect, port});
  EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Any, SOCK_DGRAM}, kDirect), EPERM);
  EXPECT_EQ(bind_as(user_in_cgroup(), {kV4Loop}, kSpare), EPERM);
  ::umount2(list, MNT_DETACH);
  guard(*g, {}, {kDirect});
  log::set_sink_for_tests(nullptr);
  EXPECT_EQ(reserved_ports(), std::to_string(kDirect));
  EXPECT_EQ(std::count_if(said.begin(), said.end(),
                          [](const std::string& l) { return l.find("portlardan ayrılamadı") != std::string::npos; }),
            1)
      << ::testing::PrintToString(said);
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

// Pins whose links were detached (an uninstaller stopped between its detach and its unlink, `bpftool link
// detach`) hold nothing: the next start puts a guard in force rather than take them up, whichever went.
TEST_F(PortGuardTest, PinsWhoseLinksAreDetachedAreReplaced) {
  const std::vector<std::vector<const char*>> detached = {
      {"steer", "bind4", "bind6", "post_bind4", "post_bind6"}, {"steer"}, {"bind6"}, {"post_bind4"}};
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

}  // namespace
}  // namespace zelk::platform
