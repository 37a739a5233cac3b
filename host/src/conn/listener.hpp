#pragma once
// The TCP listening sockets of the local API and the direct-mode server. Under the system service they
// are held by the service manager and the service, which hand them to every agent, so that the ports
// stay held between two agents and across restarts of the service itself; anywhere else the host binds
// them itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/descriptor.hpp"
#include "zelk/error.hpp"

namespace zelk::conn {

// A listening socket's descriptor, closed with the object unless released.
class Listener : public Descriptor {
 public:
  Listener() = default;
  explicit Listener(int fd) : Descriptor(fd) {}
};

// A second descriptor of listener `fd` (close-on-exec, above the standard streams); empty when `fd` is
// -1 or cannot be duplicated.
Listener copy_of(int fd);

inline constexpr const char* kLoopback = "127.0.0.1";
inline constexpr const char* kLoopback6 = "::1";
// Every interface of both families: one IPv6 socket that takes IPv4 too, so that nobody can bind the
// port beside it in either family. Where the system has no IPv6 it is 0.0.0.0.
inline constexpr const char* kAnyAddress = "::";

// The lowest port the host listens on: those below are the system's, and a root process that took one
// would serve the host's page where another program is expected.
inline constexpr std::uint16_t kLowestPort = 1024;

// Where the service's own listener for a port sits while a user's socket still holds the port and the
// kernel's guard steers the port's connections to it: below 1024, where no user binds (the guard refuses
// them to users as well), and below every automatic port range, so no user can be there first nor fill
// the room.
inline constexpr std::uint16_t kSteeredFirst = 1016;
inline constexpr std::uint16_t kSteeredLast = 1023;
inline constexpr bool is_steered_port(std::uint16_t port) { return port >= kSteeredFirst && port <= kSteeredLast; }

// A TCP socket bound to `address`:`port` and listening, close-on-exec. `address` is a numeric IPv4 or
// IPv6 address; kAnyAddress takes both families.
Result<Listener> listen_tcp(const std::string& address, std::uint16_t port);

// Whether a datagram socket could have `port` on every address of both families now: the error of a
// probe's bind when some socket sits there (the direct port's UDP side carries its sessions' media).
// Where a datagram socket of another uid sits there, the error names that uid.
Status udp_port_free(std::uint16_t port);

// Where a datagram socket (UDP or UDP-Lite, either family) of another uid than this process's sits on
// `port` in this network namespace, as the kernel's socket tables say: what says so, naming that uid;
// none where there is none.
std::optional<std::string> udp_holder(std::uint16_t port);

// Whether `fd` is a listening TCP socket bound to exactly `address`:`port` (kAnyAddress: dual-stack)
// in this process's network, that no other socket may share (no SO_REUSEPORT), tied to no device and
// with no filter that could drop connections.
bool is_listener_on(int fd, const std::string& address, std::uint16_t port);

// The port `fd` is bound to, when it is an IPv4 or IPv6 socket.
std::optional<std::uint16_t> bound_port(int fd);

// Whether `fd` is an IPv6 socket (the acceptor that takes it must be told).
bool is_ipv6(int fd);

// The environment variable through which the service names the listeners an agent inherits, as
// "name=fd" pairs joined by commas ("api=3,direct=4").
inline constexpr const char* kInheritedListeners = "ZELK_LISTEN_FDS";

std::string inherited_listeners_value(const std::vector<std::pair<std::string, int>>& named);

// The inherited listener `name` of `value` (the variable's text, null when unset): nothing when it is
// not named; an error when the descriptor named is not a listening socket on `address`:`port` (or on
// `address` at one of the steered ports, where the service's guard steers `port`), which is
// then closed, as nothing else in this process would use it. A listener taken is made close-on-exec,
// so nothing the agent starts inherits it.
std::optional<Result<Listener>> take_inherited_listener(const char* value, std::string_view name,
                                                        const std::string& address, std::uint16_t port);

}  // namespace zelk::conn
