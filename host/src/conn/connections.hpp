#pragma once
// The limits that keep one server's clients from holding the host: how long a request may take to
// arrive, how many connections may be open at once, and an HTTP reader whose parser faults end only
// the connection they came from.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "conn/limits.hpp"

namespace zelk::conn {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The open connections of one server. At the cap, a new connection closes the one that has been idle
// (waiting for a request) the longest; when none is idle, the new one is turned away.
class Connections : public std::enable_shared_from_this<Connections> {
 public:
  class Entry;
  using Handle = std::shared_ptr<Entry>;

  explicit Connections(std::size_t cap) : cap_(cap) {}

  // Registers a new connection; `close` runs on `ex` when the table closes it and must end its reads.
  // Nothing when the connection is turned away. The connection is unregistered with its handle.
  Handle open(asio::any_io_executor ex, std::function<void()> close);

  std::size_t size() const;

 private:
  friend class Entry;
  void set_idle(Entry* e, bool idle);
  void remove(Entry* e);

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  std::list<Entry*> idle_;  // oldest first
};

class Connections::Entry : public std::enable_shared_from_this<Connections::Entry> {
 public:
  Entry(std::shared_ptr<Connections> table, asio::any_io_executor ex, std::function<void()> close)
      : table_(std::move(table)), ex_(std::move(ex)), close_(std::move(close)) {}
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Idle while the connection waits for a request (or for the rest of its header).
  void idle(bool value) { table_->set_idle(this, value); }

 private:
  friend class Connections;
  std::shared_ptr<Connections> table_;
  asio::any_io_executor ex_;
  std::function<void()> close_;
  bool is_idle_ = false;
  std::list<Entry*>::iterator pos_;
};

// The table itself is shared with its entries, which may outlive the server's loop.
std::shared_ptr<Connections> make_connections(std::size_t cap);

// An exception from Beast's parser ends the connection with one of these instead.
enum class ParseFault { too_long = 1, bad };
beast::error_code make_error_code(ParseFault f);

// Reads one request into `parser` until its header is complete (`header_only`) or the whole message
// is. Unlike Beast's own read, the parsing runs here in the connection's coroutine: an exception
// thrown by the parser (a field too large to store, memory) becomes an error of this connection
// instead of leaving through the io_context's run() and ending a worker thread. `buffer` should have
// a maximum size: what the parser must hold whole (start line, header, trailer) is bounded by it.
template <class Stream, bool isRequest, class Body>
asio::awaitable<beast::error_code> read(Stream& stream, beast::flat_buffer& buffer,
                                        beast::http::parser<isRequest, Body>& parser, bool header_only) {
  namespace http = beast::http;
  auto done = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
  parser.eager(!header_only);
  for (;;) {
    if (done()) co_return beast::error_code{};
    if (buffer.size() > 0) {
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        co_return make_error_code(ParseFault::too_long);
      } catch (const std::exception&) {
        co_return make_error_code(ParseFault::bad);
      }
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && (used > 0 || done())) continue;
      if (buffer.size() >= buffer.max_size()) co_return beast::error_code(http::error::buffer_overflow);
    }
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return beast::error_code(http::error::buffer_overflow);
    const std::size_t want = std::min<std::size_t>(room, 65536);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(want), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return beast::error_code(http::error::end_of_stream);
      beast::error_code eof_ec;
      try {
        parser.put_eof(eof_ec);
      } catch (const std::exception&) {
        co_return make_error_code(ParseFault::bad);
      }
      if (eof_ec) co_return eof_ec;
      continue;
    }
    if (ec) co_return ec;
  }
}

// One request's header on a connection: the idle limit until its first byte, the header limit from
// there. `entry` counts as idle meanwhile, so a full table may close it.
template <bool isRequest, class Body>
asio::awaitable<beast::error_code> read_header(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                               beast::http::parser<isRequest, Body>& parser, Connections::Entry& entry,
                                               const Limits& limits) {
  entry.idle(true);
  if (buffer.size() == 0) {
    stream.expires_after(limits.idle_time);
    const std::size_t want = std::min<std::size_t>(buffer.max_size(), 65536);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(want), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec == asio::error::eof) ec = beast::http::error::end_of_stream;
    if (ec) {
      entry.idle(false);
      co_return ec;
    }
  }
  stream.expires_after(limits.header_time);
  auto ec = co_await read(stream, buffer, parser, true);
  entry.idle(false);
  co_return ec;
}

// The rest of a request whose header has been read, within the body limit of time.
template <bool isRequest, class Body>
asio::awaitable<beast::error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             beast::http::parser<isRequest, Body>& parser, const Limits& limits) {
  stream.expires_after(limits.body_time);
  co_return co_await read(stream, buffer, parser, false);
}

// The status a failed read of a request earns before the connection closes, or 0 when the client is
// gone or too slow and nothing is sent: 414 for a request line over the header limit, 431 for a
// header (or a chunked body's trailer) that does not fit, 413 for a body over its limit, 400 else.
unsigned failed_read_status(const beast::error_code& ec, bool request_line_read);
template <class Body>
unsigned failed_read_status(const beast::error_code& ec, const beast::http::request_parser<Body>& parser) {
  // The parser keeps the target once the request line is in: without it, the line was too long.
  return failed_read_status(ec, !parser.get().target().empty());
}

// Ends a connection at once, both ways.
void close(beast::tcp_stream& stream);

// A client still sending what was not read would see its connection reset, and with it lose the
// reply; take what it sends for a moment (bounded in time and bytes) after the reply, then close.
asio::awaitable<void> drain(beast::tcp_stream& stream, std::size_t max_bytes);

}  // namespace zelk::conn
