#include "conn/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "zelk/cat.hpp"

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace zelk::conn {
namespace {

struct Address {
  sockaddr_storage sa{};
  socklen_t len = 0;
  bool dual_stack = false;
};

bool ipv6_available() {
  static const bool available = [] {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return available;
}

std::optional<Address> parse(const std::string& address, std::uint16_t port) {
  Address a;
  if (address == kAnyAddress && !ipv6_available()) return parse("0.0.0.0", port);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof *v6;
    a.dual_stack = IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr);
  } else {
    return std::nullopt;
  }
  return a;
}

int int_option(int fd, int level, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, option, &v, &len) != 0 || len != sizeof v) return -1;
  return v;
}

std::optional<std::uint64_t> netns_cookie(int fd) {
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0 || len != sizeof cookie) return std::nullopt;
  return cookie;
}

// A socket made in another network namespace holds nothing here, whatever its address.
bool in_own_network(int fd) {
  int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (own < 0) return false;
  const auto mine = netns_cookie(own);
  ::close(own);
  const auto theirs = netns_cookie(fd);
  // A kernel without the option (before 5.14) answers neither.
  return mine == theirs;
}

}  // namespace

Listener copy_of(int fd) { return Listener(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1); }

namespace {

Result<Listener> bind_and_listen(const std::string& address, std::uint16_t port) {
  auto a = parse(address, port);
  if (!a) return Error(cat(address, ": IP adresi değil"));
  // The system's words alone ("Address already in use"), which the servers put after their own.
  auto failed = [] { return Error::system(errno); };
  Listener l(::socket(a->sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!l) return failed();
  // As Asio's acceptors do: a port whose last connections are still in TIME_WAIT can be bound again.
  const int one = 1;
  (void)::setsockopt(l.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a->sa.ss_family == AF_INET6) {
    // Explicit either way: the system's default (bindv6only) must not decide whether IPv4 is held too.
    const int v6only = a->dual_stack ? 0 : 1;
    if (::setsockopt(l.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) return failed();
  }
  if (::bind(l.fd(), reinterpret_cast<const sockaddr*>(&a->sa), a->len) != 0) return failed();
  if (::listen(l.fd(), SOMAXCONN) != 0) return failed();
  return l;
}

}  // namespace

Result<Listener> listen_tcp(const std::string& address, std::uint16_t port) {
  return bind_and_listen(address, port);
}

std::optional<std::string> udp_holder(std::uint16_t port) {
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6", "/proc/net/udplite", "/proc/net/udplite6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned long uid = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && uid != ::geteuid())
        return cat("UDP ", port, " portunu ", uid, " kullanıcısının soketi tutuyor");
    }
  }
  return std::nullopt;
}

Status udp_port_free(std::uint16_t port) {
  auto in_use = [port] {
    Error e = Error::from_errno(errno, cat("UDP ", port));
    if (auto holder = udp_holder(port)) return std::move(e).context(std::move(*holder));
    return e;
  };
  // Dual-stack on the any address, so a socket of either family on any address is in the way.
  Descriptor probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (probe) {
    const int off = 0;
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(port);
    if (::setsockopt(probe.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        ::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
      return in_use();
    return {};
  }
  if (errno != EAFNOSUPPORT) return Error::from_errno(errno, "UDP socket");
  probe = Descriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return Error::from_errno(errno, "UDP socket");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return in_use();
  return {};
}

bool is_ipv6(int fd) { return int_option(fd, SOL_SOCKET, SO_DOMAIN) == AF_INET6; }

bool is_listener_on(int fd, const std::string& address, std::uint16_t port) {
  auto want = parse(address, port);
  struct stat st{};
  if (!want || fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  if (int_option(fd, SOL_SOCKET, SO_DOMAIN) != want->sa.ss_family ||
      int_option(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM || int_option(fd, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_TCP ||
      int_option(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1)
    return false;
  // Another socket of the same owner could join a reuse-port group and take connections meant for it.
  if (int_option(fd, SOL_SOCKET, SO_REUSEPORT) != 0) return false;
  // Tied to one device, it would leave the port free on every other.
  char device[IFNAMSIZ + 1] = {};
  socklen_t device_len = sizeof device;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &device_len) != 0 || (device_len > 0 && device[0] != 0))
    return false;
  // A filter drops or lets through what its maker chose; asked with no room, the kernel gives its length.
  socklen_t filter_len = 0;
  if (::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &filter_len) != 0 || filter_len != 0) return false;
  if (!in_own_network(fd)) return false;
  sockaddr_storage got{};
  socklen_t len = sizeof got;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0 || len != want->len) return false;
  if (want->sa.ss_family == AF_INET) {
    const auto& g = reinterpret_cast<const sockaddr_in&>(got);
    const auto& w = reinterpret_cast<const sockaddr_in&>(want->sa);
    return g.sin_addr.s_addr == w.sin_addr.s_addr && g.sin_port == w.sin_port;
  }
  const auto& g = reinterpret_cast<const sockaddr_in6&>(got);
  const auto& w = reinterpret_cast<const sockaddr_in6&>(want->sa);
  if (std::memcmp(&g.sin6_addr, &w.sin6_addr, sizeof g.sin6_addr) != 0 || g.sin6_port != w.sin6_port) return false;
  // The dual-stack listener must take IPv4 as well; a specific IPv6 address never does.
  return !want->dual_stack || int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY) == 0;
}

std::string inherited_listeners_value(const std::vector<std::pair<std::string, int>>& named) {
  std::string out;
  for (const auto& [name, fd] : named) {
    if (!out.empty()) out += ',';
    out += cat(name, "=", fd);
  }
  return out;
}

namespace {

// Each descriptor named `name` in `value`, in order, until `f` says it has had enough; an item whose
// number is not a descriptor above the standard streams gives -1.
template <class F>
void each_inherited(const char* value, std::string_view name, F&& f) {
  if (!value) return;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos || item.substr(0, eq) != name) continue;
    const std::string_view number = item.substr(eq + 1);
    int fd = -1;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), fd);
    // 0 to 2 are the standard streams, never a listener handed on.
    if (ec != std::errc() || end != number.data() + number.size() || fd < 3) fd = -1;
    if (!f(fd, number)) return;
  }
}

// Only a socket is closed: a number that names this process's own file (its log) stays open.
void close_if_socket(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) ::close(fd);
}

}  // namespace

std::optional<std::uint16_t> bound_port(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
  return std::nullopt;
}

std::optional<Result<Listener>> take_inherited_listener(const char* value, std::string_view name,
                                                        const std::string& address, std::uint16_t port) {
  std::optional<std::pair<int, std::string_view>> first;
  each_inherited(value, name, [&](int fd, std::string_view number) {
    first.emplace(fd, number);
    return false;
  });
  if (!first) return std::nullopt;
  const auto [fd, number] = *first;
  if (fd < 0) return Result<Listener>(Error(cat(name, ": geçersiz tanımlayıcı ", number)));
  // The service's socket sits elsewhere while a user's still holds the port, and the kernel steers the
  // port's connections to it.
  const auto own_port = bound_port(fd);
  if (!is_listener_on(fd, address, port) &&
      !(own_port && is_steered_port(*own_port) && is_listener_on(fd, address, *own_port))) {
    close_if_socket(fd);
    return Result<Listener>(Error(cat(name, ": ", fd, " tanımlayıcısı ", address, ":", port, " dinleyen bir TCP soketi değil")));
  }
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return Result<Listener>(Listener(fd));
}

}  // namespace zelk::conn
