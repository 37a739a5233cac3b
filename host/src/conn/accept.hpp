#pragma once
// The accept loop the local API and the direct-mode server share.
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "conn/listener.hpp"
#include "zelk/error.hpp"

namespace zelk::conn {

// An acceptor on `ex` that owns `listener`'s socket from now on; the reason when the socket is refused,
// which the listener then still closes.
Result<boost::asio::ip::tcp::acceptor> acceptor_of(const boost::asio::any_io_executor& ex, Listener& listener);

// Accepts until the acceptor is closed, each connection on a strand of its own (which the connection
// table's closing of idle connections shares), given to `start`.
boost::asio::awaitable<void> accept_each(boost::asio::ip::tcp::acceptor& acceptor,
                                         std::function<void(boost::asio::ip::tcp::socket)> start);

}  // namespace zelk::conn
