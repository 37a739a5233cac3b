#pragma once
// The record of the one running session in the shared host state, and the viewer's address text.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "state/close_signal.hpp"

namespace zelk::state {

struct ActiveSession {
  std::string sid;
  std::string via;     // "server" or "direct"
  std::string remote;  // remote_text() of the viewer's address
  std::uint64_t started_unix = 0;
  bool authenticated = false;
  CloseSender close;   // raised by the local API's disconnect
  // Once the session's end has begun, the step it is at: what a stop that runs long names in its log.
  std::string ending;
};

// "bilinmiyor" without an address; dotted IPv4; RFC 5952 IPv6 ("::ffff:a.b.c.d" for mapped IPv4).
std::string remote_text(const std::optional<boost::asio::ip::address>& address);

// Whole seconds since 1970 from the system clock, 0 before that.
std::uint64_t unix_now();

}  // namespace zelk::state
