#include "conn/accept.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::conn {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<tcp::acceptor> acceptor_of(const asio::any_io_executor& ex, Listener& listener) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const int fd = listener.fd();
  acceptor.assign(is_ipv6(fd) ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return Error(ec.message());
  (void)listener.release();
  return acceptor;
}

asio::awaitable<void> accept_each(tcp::acceptor& acceptor, std::function<void(tcp::socket)> start) {
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  const auto ex = acceptor.get_executor();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: give the system a moment instead of spinning.
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(kAwait);
      continue;
    }
    start(std::move(socket));
  }
}

}  // namespace zelk::conn
