#include "conn/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "zelk/cat.hpp"

namespace zelk::conn {
namespace {

std::optional<in_addr> ipv4(const std::string& address) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
  return a;
}

int int_option(int fd, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, option, &v, &len) != 0 || len != sizeof v) return -1;
  return v;
}

}  // namespace

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Listener> listen_tcp(const std::string& address, std::uint16_t port) {
  auto a = ipv4(address);
  if (!a) return Error(cat(address, ": IPv4 adresi değil"));
  // The system's words alone ("Address already in use"), as the servers have always logged them.
  auto failed = [] { return Error(std::generic_category().message(errno)); };
  Listener l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!l) return failed();
  // As Asio's acceptors do: a port whose last connections are still in TIME_WAIT can be bound again.
  const int one = 1;
  (void)::setsockopt(l.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = *a;
  if (::bind(l.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return failed();
  if (::listen(l.fd(), SOMAXCONN) != 0) return failed();
  return l;
}

bool is_listener_on(int fd, const std::string& address, std::uint16_t port) {
  auto a = ipv4(address);
  struct stat st{};
  if (!a || fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  if (int_option(fd, SO_DOMAIN) != AF_INET || int_option(fd, SO_TYPE) != SOCK_STREAM ||
      int_option(fd, SO_PROTOCOL) != IPPROTO_TCP || int_option(fd, SO_ACCEPTCONN) != 1)
    return false;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || len != sizeof sa) return false;
  return sa.sin_family == AF_INET && sa.sin_addr.s_addr == a->s_addr && ntohs(sa.sin_port) == port;
}

std::string inherited_listeners_value(const std::vector<std::pair<std::string, int>>& named) {
  std::string out;
  for (const auto& [name, fd] : named) {
    if (!out.empty()) out += ',';
    out += cat(name, "=", fd);
  }
  return out;
}

std::optional<Result<Listener>> take_inherited_listener(const char* value, std::string_view name,
                                                        const std::string& address, std::uint16_t port) {
  if (!value) return std::nullopt;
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
    if (ec != std::errc() || end != number.data() + number.size() || fd < 3)
      return Result<Listener>(Error(cat(name, ": geçersiz tanımlayıcı ", number)));
    if (!is_listener_on(fd, address, port))
      return Result<Listener>(Error(cat(name, ": ", fd, " tanımlayıcısı ", address, ":", port, " dinleyen bir TCP soketi değil")));
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return Result<Listener>(Listener(fd));
  }
  return std::nullopt;
}

}  // namespace zelk::conn
