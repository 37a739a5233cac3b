#pragma once
// The host's standing link to the signalling server: registers the computer, keeps the link alive,
// receives viewers ("incoming") and relays their negotiation, and reconnects with back-off for the life
// of the process. ServerStatus in the shared state mirrors the link for the local API.
#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "signaling/handoff.hpp"
#include "state/state.hpp"

namespace zelk::signaling {

using Millis = std::chrono::milliseconds;

struct Timing {
  Millis connect_limit{10'000};  // URL to open WebSocket
  Millis keepalive{20'000};      // {"t":"ping"} period, first one right after "register"
  Millis url_poll{5'000};        // wait while server_url is empty
  Millis backoff_first{1'000};   // back-off waits double from this...
  Millis backoff_max{30'000};    // ...up to this
  // The loop's waits (back-off and the empty-URL poll). Empty: a steady timer. Tests record them.
  std::function<boost::asio::awaitable<void>(Millis)> sleep;
};

struct Deps {
  Admit admit;
  Timing timing;
};

// The reconnect loop; never returns. Start it once, detached, after AppState exists.
boost::asio::awaitable<void> run(state::AppStateHandle app, Deps deps);

// One connection, from connecting to its end: success when the server closed it, otherwise the error
// that ended it.
boost::asio::awaitable<Status> serve_connection(std::string url, state::AppStateHandle app, const Deps& deps);

// The "register" frame of a connection: keys in byte order, compact.
std::string register_frame(std::string_view host_name, std::string_view secret);

}  // namespace zelk::signaling
