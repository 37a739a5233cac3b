#pragma once
// The local HTTP API on 127.0.0.1 through which the desktop app reads and changes the host's state.
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/operations.hpp"
#include "conn/listener.hpp"

namespace zelk::api {

// Binds 127.0.0.1 at `api_port` (`listen_or_exit`) and serves for the life of the process.
boost::asio::awaitable<void> serve(state::AppStateHandle app, Deps deps);
// Serves on a listener already open on 127.0.0.1 at `api_port`.
boost::asio::awaitable<void> serve(state::AppStateHandle app, Deps deps, conn::Listener listener);

// 127.0.0.1 at `port` bound and listening. When the port cannot be bound the reason goes to the log
// and to standard error, and the whole process ends with exit code 3. `explain`, when given, may add a
// last line to the reason: what stands behind the bind's error and what the user can do about it.
conn::Listener listen_or_exit(std::uint16_t port,
                              const std::function<std::optional<std::string>(const Error&)>& explain = {});

}  // namespace zelk::api
