#pragma once
// How a viewer that arrived through the signalling server reaches the session engine: the request's
// parts read from "incoming", and the two per-session tasks that carry it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "session/request.hpp"
#include "zelk/error.hpp"
#include "zelk/json.hpp"

namespace zelk::signaling {

using session::Admit;

// A plain IPv4 or IPv6 address (no port, no brackets, no zone); nothing otherwise.
std::optional<boost::asio::ip::address> parse_viewer_ip(const Json* ip);

// The connection's send queue as the per-session tasks see it. Pushing never waits; once the
// connection has ended the push is refused and the value dropped.
using SendQueue = std::function<bool(Json)>;

// Wraps everything the session writes to the viewer as {"data":..,"sid":..,"t":"signal"} on the
// connection's send queue, until the session lets go of its outbound queue.
boost::asio::awaitable<void> forward_outgoing(std::string sid, session::SignalReceiver from_session, SendQueue send);

// Builds the request of the signalling road and awaits admission; the result is not looked at.
boost::asio::awaitable<void> start_session(std::string sid, std::vector<protocol::IceServer> ice,
                                           std::optional<boost::asio::ip::address> remote, state::AppStateHandle app,
                                           session::SignalSender to_viewer, session::SignalReceiver from_viewer,
                                           Admit admit);

}  // namespace zelk::signaling
