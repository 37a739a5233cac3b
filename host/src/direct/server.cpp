#include "direct/server.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "conn/accept.hpp"
#include "conn/connections.hpp"
#include "conn/listener.hpp"
#include "log/log.hpp"
#include "runtime/async_queue.hpp"
#include "state/random.hpp"
#include "zelk/cat.hpp"

namespace zelk::direct {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

constexpr const char* kTarget = "zelk_host::direct";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kModePlaceholder = "__ZELK_MODE__";
constexpr std::size_t kMessageLimit = 64u << 20;
// Until it has offered, a socket may be any of many strangers on the network; an offer is a few KB.
constexpr std::size_t kPreOfferMessageLimit = 256u << 10;
// No route takes a body; one that comes anyway is read and dropped up to this size.
constexpr std::size_t kBodyLimit = 64u << 10;

void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task) {
  asio::co_spawn(std::move(ex), std::move(task), [](std::exception_ptr) {});
}

// The socket's two pumps share the connection through its strand: a read and a write may both be
// pending, but their steps never run at the same instant.
asio::awaitable<void> write_socket(std::shared_ptr<Ws> ws, session::SignalReceiver outbound,
                                   sync::Sender<int> /*done: released when this task ends*/) {
  while (auto value = co_await outbound.recv()) {
    const std::string text = json::dump(*value);
    ws->text(true);
    // A failed send ends the writer; what the session queues afterwards is dropped.
    if (auto [ec, n] = co_await ws->async_write(asio::buffer(text), kAwait); ec) co_return;
  }
}

asio::awaitable<void> read_socket(std::shared_ptr<Ws> ws, session::SignalSender inbound,
                                  sync::Sender<int> /*done: released when this task ends*/) {
  bool offered = false;
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, kAwait);
    if (ec) co_return;  // the viewer left, the connection failed or a message broke the limits
    if (!ws->got_text()) continue;
    const auto data = buffer.data();
    auto value = json::parse_strict(std::string_view(static_cast<const char*>(data.data()), data.size()),
                                    json::DuplicateKeys::last_wins);
    if (!value) continue;  // not JSON: dropped, the socket stays open
    if (!offered) {
      const std::string* type = json::string_member(*value, "type");
      if (type && *type == "offer") {
        offered = true;
        ws->read_message_max(kMessageLimit);
      }
    }
    if (inbound.try_send(std::move(*value)) != sync::SendResult::Ok) co_return;
  }
  // Leaving releases the only sender of the inbound queue: the session sees the viewer's road gone.
}

asio::awaitable<void> handle_viewer(std::shared_ptr<Ws> ws, state::AppStateHandle app, tcp::endpoint peer,
                                    std::shared_ptr<const Deps> deps, asio::any_io_executor session_ex) {
  auto ex = co_await asio::this_coro::executor;
  std::uint16_t port;
  {
    std::shared_lock lock(app->config_lock);
    port = app->config.direct_port;
  }
  auto [to_viewer, outbound] = rt::make_async_channel<Json>(ex);
  auto [inbound, from_viewer] = rt::make_async_channel<Json>(session_ex);

  // Whether the greeting got out is not looked at: a dead connection ends the reader soon enough.
  ws->text(true);
  co_await ws->async_write(asio::buffer(hello_frame(app->host_name, port)), kAwait);

  auto [writer_done_tx, writer_done] = rt::make_async_channel<int>(ex);
  auto [reader_done_tx, reader_done] = rt::make_async_channel<int>(ex);
  spawn_detached(ex, write_socket(ws, std::move(outbound), std::move(writer_done_tx)));
  spawn_detached(ex, read_socket(ws, std::move(inbound), std::move(reader_done_tx)));

  session::SessionRequest request;
  request.sid = "direct-" + state::random_alphanumeric(8);
  request.via = "direct";
  // The dual-stack listener gives IPv4 viewers as mapped IPv6 addresses; they are IPv4 viewers.
  request.remote = peer.address().is_v6() && peer.address().to_v6().is_v4_mapped()
                       ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()))
                       : peer.address();
  request.udp_bind = cat("0.0.0.0:", port);
  request.app = std::move(app);
  request.to_viewer = std::move(to_viewer);
  request.from_viewer = std::move(from_viewer);
  // The session runs beside this socket, not on its strand; the result (a busy refusal included) is
  // not looked at here: admission and the session log for themselves.
  try {
    (void)co_await asio::co_spawn(session_ex, deps->admit(std::move(request)), asio::use_awaitable);
  } catch (const std::exception&) {
  }

  // The writer delivers what the session queued last (its final bye, or the busy bye) and ends when
  // the session has let go of the queue; only then is the reader stopped, by closing the connection.
  // The host never starts the closing handshake: the viewer sees the TCP connection end.
  co_await writer_done.recv();
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(*ws).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  co_await reader_done.recv();
}

http::response<http::string_body> bare(http::status status, unsigned version) {
  http::response<http::string_body> res{status, version};
  res.prepare_payload();
  return res;
}

// Sends an answer; false when the connection is to end after it.
asio::awaitable<bool> send(beast::tcp_stream& stream, http::response<http::string_body>& res, bool keep,
                           const conn::Limits& limits) {
  res.keep_alive(keep);
  stream.expires_after(limits.write_time);
  auto [write_ec, written] = co_await http::async_write(stream, res, kAwait);
  if (write_ec || !keep) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> serve_http(tcp::socket socket, state::AppStateHandle app, std::shared_ptr<const Deps> deps,
                                 asio::any_io_executor session_ex, std::shared_ptr<conn::Connections> table) {
  beast::error_code peer_ec;
  const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  if (peer_ec) co_return;
  beast::tcp_stream stream(std::move(socket));
  const conn::Limits& limits = deps->limits;
  auto entry = table->open(co_await asio::this_coro::executor, [&stream] { conn::close(stream); });
  if (!entry) {
    conn::close(stream);
    co_return;
  }
  beast::flat_buffer buffer(limits.read_buffer);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto ec = co_await conn::read_header(stream, buffer, parser, *entry, limits);
    if (!ec && !parser.is_done()) ec = co_await conn::read_body(stream, buffer, parser, limits);
    if (ec) {
      if (unsigned status = conn::failed_read_status(ec, parser); status != 0) {
        auto res = bare(static_cast<http::status>(status), 11);
        co_await send(stream, res, false, limits);
        co_await conn::drain(stream, 4 * kBodyLimit);
      }
      co_return;
    }
    auto req = parser.release();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    const bool head = req.method() == http::verb::head;
    http::response<http::string_body> res;
    if (req.method() != http::verb::get && !head) {
      res = bare(path == "/" || path == "/ws" ? http::status::method_not_allowed : http::status::not_found,
                 req.version());
    } else if (path == "/ws") {
      if (head || !websocket::is_upgrade(req)) {
        res = bare(http::status::bad_request, req.version());
      } else {
        // From here the WebSocket layer keeps the time: the handshake is bounded, while an admitted
        // session's socket may rightly stay quiet for as long as the session lasts.
        stream.expires_never();
        auto ws = std::make_shared<Ws>(std::move(stream));
        ws->set_option(websocket::stream_base::timeout{limits.header_time, websocket::stream_base::none(), false});
        ws->read_message_max(kPreOfferMessageLimit);
        // A connection lost between the handshake answer and the hand-over ends quietly.
        if (auto [accept_ec] = co_await ws->async_accept(req, kAwait); accept_ec) co_return;
        co_await handle_viewer(ws, std::move(app), peer, deps, session_ex);
        co_return;
      }
    } else if (path == "/") {
      res = http::response<http::string_body>{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = viewer_page(deps->page ? deps->page() : std::string_view());
      res.prepare_payload();
    } else {
      res = bare(http::status::not_found, req.version());
    }
    if (head) res.body().clear();  // the length stays the one a GET would be sent
    if (!co_await send(stream, res, req.keep_alive(), limits)) co_return;
  }
}

}  // namespace

std::string viewer_page(std::string_view stored) {
  std::string out;
  out.reserve(stored.size());
  for (std::size_t pos = 0;;) {
    const auto at = stored.find(kModePlaceholder, pos);
    if (at == std::string_view::npos) {
      out.append(stored.substr(pos));
      return out;
    }
    out.append(stored.substr(pos, at - pos));
    out.append("direct");
    pos = at + kModePlaceholder.size();
  }
}

std::string hello_frame(std::string_view host_name, std::uint16_t udp_port) {
  Json j = Json::object();
  j["type"] = "hello";
  j["host"] = host_name;
  j["version"] = state::kVersion;
  j["udp_port"] = udp_port;
  return json::dump(j);
}

std::optional<conn::Listener> listen(const state::Config& config, const std::string& address) {
  const std::uint16_t port = config.direct_port;
  auto listener = port < conn::kLowestPort ? Result<conn::Listener>(Error("1024'ten küçük portlar kullanılmaz"))
                                           : conn::listen_tcp(address, port);
  if (!listener) {
    const std::string text = cat("doğrudan bağlantı portu açılamadı (", port, "): ", listener.error().chain());
    if (!config.direct_enabled) {
      // Nothing is served there now; the port is only kept for when direct mode is turned on.
      ZLOG_INFO(kTarget, text);
      return std::nullopt;
    }
    ZLOG_ERROR(kTarget, text);
    // The host runs on without direct mode; whoever started it should see why at once.
    std::fputs(cat(text, "\n").c_str(), stderr);
    std::fflush(stderr);
    return std::nullopt;
  }
  return std::move(*listener);
}

asio::awaitable<void> serve(state::AppStateHandle app, Deps deps) {
  const state::Config config = app->config_copy();
  if (!config.direct_enabled) co_return;
  auto listener = listen(config, deps.listen_address);
  if (!listener) co_return;
  co_await serve(std::move(app), std::move(deps), std::move(*listener));
}

asio::awaitable<void> serve(state::AppStateHandle app, Deps deps, conn::Listener listener) {
  auto ex = co_await asio::this_coro::executor;
  std::uint16_t port;
  {
    std::shared_lock lock(app->config_lock);
    port = app->config.direct_port;
  }
  auto acceptor = conn::acceptor_of(ex, listener);
  if (!acceptor) {
    ZLOG_ERROR(kTarget, "doğrudan bağlantı portu açılamadı (", port, "): ", acceptor.error().message());
    co_return;
  }
  ZLOG_INFO(kTarget, "doğrudan bağlantı dinleniyor: TCP/UDP ", port);
  auto shared_deps = std::make_shared<const Deps>(std::move(deps));
  auto table = conn::make_connections(shared_deps->limits.max_connections);
  // The WebSocket's reader and writer share the connection's strand.
  co_await conn::accept_each(*acceptor, [&](tcp::socket socket) {
    auto conn_ex = socket.get_executor();
    spawn_detached(conn_ex, serve_http(std::move(socket), app, shared_deps, ex, table));
  });
}

}  // namespace zelk::direct
