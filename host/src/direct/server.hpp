#pragma once
// Direct mode: viewers in the host's own network reach it on `direct_port` without the signalling
// server. "/" serves the browser viewer page, "/ws" takes a viewer's WebSocket, greets it with "hello"
// and carries its negotiation to the session engine as bare JSON frames.
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "conn/limits.hpp"
#include "session/request.hpp"
#include "state/state.hpp"

namespace zelk::direct {

struct Deps {
  session::Admit admit;
  // The stored browser viewer page, with its mode placeholder.
  std::function<std::string_view()> page;
  // Every IPv4 interface; tests keep to loopback.
  std::string listen_address = "0.0.0.0";
  conn::Limits limits;
};

// Reads `direct_enabled` and `direct_port` once: ends at once when direct mode is off, logs and ends
// when the port cannot be bound, and otherwise serves for the life of the process.
boost::asio::awaitable<void> serve(state::AppStateHandle app, Deps deps);

// The page in mode "direct": every mode placeholder replaced.
std::string viewer_page(std::string_view stored);

// The greeting frame of a new socket: keys in byte order, compact.
std::string hello_frame(std::string_view host_name, std::uint16_t udp_port);

}  // namespace zelk::direct
