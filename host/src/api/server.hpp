#pragma once
// The local HTTP API on 127.0.0.1 through which the desktop app reads and changes the host's state.
#include <boost/asio/awaitable.hpp>

#include "api/operations.hpp"

namespace zelk::api {

// Binds 127.0.0.1 at `api_port` and serves for the life of the process. When the port cannot be bound
// it logs the reason and ends the whole process with exit code 3.
boost::asio::awaitable<void> serve(state::AppStateHandle app, Deps deps);

}  // namespace zelk::api
