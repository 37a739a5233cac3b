#pragma once
// What the tests of the kernel's guard of the ports share: sockets bound and called, child processes as
// users, and the fixture that gives each test a cgroup and a pins folder of its own on the test program's
// bpffs.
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

#ifndef IP_LOCAL_PORT_RANGE
#define IP_LOCAL_PORT_RANGE 51
#endif

// The network namespace's list of reserved ports, as the kernel writes it ("8080,9000-9010"): in one
// read() from its start, as the kernel gives nothing to a read at any other offset.
inline std::string reserved_ports() {
  Fd f(::open("/proc/sys/net/ipv4/ip_local_reserved_ports", O_RDONLY | O_CLOEXEC));
  std::string text(1 << 20, '\0');
  const ssize_t n = ::read(f.fd(), text.data(), text.size());
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Written in one call from offset 0: the kernel takes it a page at a time, never cutting an entry, and
// adds each later page to what the first one set. (A stream's buffer would cut one.)
inline void set_reserved_ports(const std::string& text) {
  Fd f(::open("/proc/sys/net/ipv4/ip_local_reserved_ports", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(f) << std::strerror(errno);
  const std::string line = text + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(f.fd(), line.data() + done, line.size() - done);
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<std::size_t>(n);
  }
}

inline sockaddr_storage address(Address a, std::uint16_t port, socklen_t& len) {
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
inline int bind_socket(const SocketSpec& s, std::uint16_t port, Fd* out = nullptr) {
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

inline Fd listener(const SocketSpec& s, std::uint16_t port = 0) {
  Fd fd;
  EXPECT_EQ(bind_socket(s, port, &fd), 0) << s.at.ip << " " << port;
  return fd;
}

// A connection to `to`, with one byte sent so that whoever accepts it can tell it from another.
inline Fd connect_to(Address to, std::uint16_t port) {
  Fd c(::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t len = 0;
  const auto sa = address(to, port, len);
  EXPECT_EQ(::connect(c.fd(), reinterpret_cast<const sockaddr*>(&sa), len), 0) << to.ip << " " << port;
  EXPECT_EQ(::send(c.fd(), "x", 1, MSG_NOSIGNAL), 1);
  return c;
}

// The errno of a connection to `to` (0: it was accepted by someone).
inline int connect_error(Address to, std::uint16_t port) {
  Fd c(::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t len = 0;
  const auto sa = address(to, port, len);
  return ::connect(c.fd(), reinterpret_cast<const sockaddr*>(&sa), len) == 0 ? 0 : errno;
}

// Whether `root` accepts the connection just made (a connection that went elsewhere never comes).
inline bool accepts(int root) {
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
inline int drain(int root) {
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
  // Whether read() would answer at once: a report waiting, or the child gone.
  bool ready() {
    pollfd p{pipe_.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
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
inline std::unique_ptr<Child> user_listener(const SocketSpec& s, std::uint16_t port) {
  auto c = std::make_unique<Child>(Child::Options{}, [s, port](int pipe) {
    Fd fd;
    Child::report(pipe, bind_socket(s, port, &fd));
    Child::wait_go(pipe);
    return Child::waiting(fd.fd());
  });
  return c;
}

// The errno of a bind by a process set up as `o` (0: it bound).
inline int bind_as(const Child::Options& o, const SocketSpec& s, std::uint16_t port) {
  Child c(o, [&](int) { return bind_socket(s, port); });
  return c.exit_code();
}

// The folder of the generation of pins in force in a guard's pins folder (the one there is).
inline std::string generation_of(const std::string& pins) {
  std::string found;
  if (DIR* d = ::opendir(pins.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] == 'g') found = pins + "/" + e->d_name;
    ::closedir(d);
  }
  return found;
}

inline std::uint32_t attached(int target_fd, bpf_attach_type type) {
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
    EXPECT_EQ(attached(cgroup_fd_.fd(), BPF_CGROUP_INET_INGRESS), 0u);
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
                            BPF_CGROUP_INET6_POST_BIND, BPF_CGROUP_INET_INGRESS})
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
inline std::unique_ptr<Child> spinner(const Child::Options& o, std::uint16_t port) {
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

}  // namespace zelk::platform::guard_test
