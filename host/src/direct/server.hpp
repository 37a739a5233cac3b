#pragma once
// Direct mode: viewers in the host's own network reach it on `direct_port` without the signalling
// server. "/" serves the browser viewer page, "/ws" takes a viewer's WebSocket, greets it with "hello"
// and carries its negotiation to the session engine as bare JSON frames.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "conn/limits.hpp"
#include "conn/listener.hpp"
#include "session/request.hpp"
#include "state/state.hpp"

namespace zelk::direct {

struct Deps {
  session::Admit admit;
  // The stored browser viewer page, with its mode placeholder.
  std::function<std::string_view()> page;
  // Every interface of both families; tests keep to loopback.
  std::string listen_address = conn::kAnyAddress;
  conn::Limits limits;
};

// `direct_port` bound, whether direct mode is on (to serve) or off (to hold it for when it is turned
// on); nothing for a port below 1024 or one that cannot be bound, with the reason in the log and, when
// direct mode is on, on standard error.
std::optional<conn::Listener> listen(const state::Config& config, const std::string& address);

// With direct mode on, listens as `listen` does and serves for the life of the process; ends at once
// without a listener.
boost::asio::awaitable<void> serve(state::AppStateHandle app, Deps deps);
// Serves on a listener already open on `direct_port`.
boost::asio::awaitable<void> serve(state::AppStateHandle app, Deps deps, conn::Listener listener);

// The page in mode "direct": every mode placeholder replaced.
std::string viewer_page(std::string_view stored);

// The greeting frame of a new socket: keys in byte order, compact.
std::string hello_frame(std::string_view host_name, std::uint16_t udp_port);

}  // namespace zelk::direct
