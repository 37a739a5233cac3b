#pragma once
// The TCP listening sockets of the local API and the direct-mode server. Under the system service they
// are opened once by the service and inherited by every agent it starts, so that the ports stay held
// between two agents; anywhere else the host binds them itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/error.hpp"

namespace zelk::conn {

// A listening socket's descriptor, closed with the object unless released.
class Listener {
 public:
  explicit Listener(int fd = -1) : fd_(fd) {}
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An IPv4 TCP socket bound to `address`:`port` and listening, close-on-exec.
Result<Listener> listen_tcp(const std::string& address, std::uint16_t port);

// Whether `fd` is a listening IPv4 TCP socket bound to exactly `address`:`port`.
bool is_listener_on(int fd, const std::string& address, std::uint16_t port);

// The environment variable through which the service names the listeners an agent inherits, as
// "name=fd" pairs joined by commas ("api=3,direct=4").
inline constexpr const char* kInheritedListeners = "ZELK_LISTEN_FDS";

inline constexpr const char* kLoopback = "127.0.0.1";
// Every IPv4 interface: where the direct-mode server listens.
inline constexpr const char* kAnyAddress = "0.0.0.0";
std::string inherited_listeners_value(const std::vector<std::pair<std::string, int>>& named);

// The inherited listener `name` of `value` (the variable's text, null when unset): nothing when it is
// not named; an error when the descriptor named is not a listening socket on `address`:`port`, which is
// then left alone. A listener taken is made close-on-exec, so nothing the agent starts inherits it.
std::optional<Result<Listener>> take_inherited_listener(const char* value, std::string_view name,
                                                        const std::string& address, std::uint16_t port);

}  // namespace zelk::conn
