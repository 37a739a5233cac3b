#include "signaling/client.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "log/log.hpp"
#include "runtime/async_queue.hpp"
#include "signaling/tls.hpp"

namespace zelk::signaling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kTarget = "zelk_host::signaling";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
const char* const kTimeout = "bağlantı zaman aşımı";

struct Target {
  bool tls = false;
  std::string host;         // for name resolution and the certificate check, without brackets
  std::string port;         // decimal
  std::string host_header;  // the URL's host and port as written
  std::string path;         // path and query, "/" when the URL has none
};

Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("sunucu adresi geçersiz", {parsed.error().message()});
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::ws) {
    t.tls = false;
  } else if (u.scheme_id() == boost::urls::scheme::wss) {
    t.tls = true;
  } else {
    return Error("sunucu adresi geçersiz", {"ws veya wss bekleniyordu"});
  }
  if (!u.has_authority() || u.host_address().empty()) return Error("sunucu adresi geçersiz", {"sunucu adı yok"});
  t.host = u.host_address();
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_target().empty() ? "/" : std::string(u.encoded_target());
  if (t.path.front() != '/') t.path.insert(t.path.begin(), '/');
  return t;
}

Error from_code(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return Error(kTimeout);
  return Error(ec.message());
}

// Everything the connection task waits for, in one queue: what the sessions send, the keep-alive
// ticks and what the reader took off the socket. One reader of it, so items are handled one at a time.
struct Event {
  enum Kind { Send, Tick, Text, Closed, Failed } kind;
  Json value;
  std::string text;
  beast::error_code ec;
};

void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task) {
  // An exception must never reach the runtime's threads: a failing session task just ends.
  asio::co_spawn(std::move(ex), std::move(task), [](std::exception_ptr) {});
}

class Link {
 public:
  Link(state::AppStateHandle app, const Deps& deps, asio::any_io_executor session_ex)
      : app_(std::move(app)), deps_(deps), session_ex_(std::move(session_ex)) {}

  // Runs the linked phase over an open WebSocket, on the connection's strand.
  template <class Ws>
  asio::awaitable<Status> serve(std::shared_ptr<Ws> ws) {
    auto ex = co_await asio::this_coro::executor;
    ws->text(true);
    std::string secret;
    {
      std::shared_lock lock(app_->config_lock);
      secret = app_->config.device_secret;
    }
    if (auto [ec, n] = co_await ws->async_write(asio::buffer(register_frame(app_->host_name, secret)), kAwait); ec)
      co_return from_code(ec);

    auto [events_tx, events] = rt::make_async_channel<Event>(ex);
    auto tick_timer = std::make_shared<asio::steady_timer>(ex);
    spawn_detached(ex, tick(events_tx, tick_timer, deps_.timing.keepalive));
    spawn_detached(ex, read_frames(ws, events_tx));
    send_queue_ = events_tx;

    Status result;
    for (bool open = true; open;) {
      auto ev = co_await events.recv();
      if (!ev) break;  // cannot happen while events_tx lives; kept for safety
      switch (ev->kind) {
        case Event::Send:
        case Event::Tick: {
          const std::string text = ev->kind == Event::Tick ? std::string(R"({"t":"ping"})") : json::dump(ev->value);
          if (auto [ec, n] = co_await ws->async_write(asio::buffer(text), kAwait); ec) {
            result = from_code(ec);
            open = false;
          }
          break;
        }
        case Event::Text:
          handle_text(ev->text);
          break;
        case Event::Closed:
          open = false;
          break;
        case Event::Failed:
          result = from_code(ev->ec);
          open = false;
          break;
      }
    }
    // Every session started on this connection loses its inbound road; what they still send is dropped.
    routes_.clear();
    events.close();
    send_queue_ = {};
    tick_timer->cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).socket().close(ignored);
    co_return result;
  }

 private:
  static asio::awaitable<void> tick(sync::Sender<Event> tx, std::shared_ptr<asio::steady_timer> timer, Millis every) {
    for (;;) {
      if (tx.try_send(Event{Event::Tick, {}, {}, {}}) != sync::SendResult::Ok) co_return;
      timer->expires_after(every);
      if (auto [ec] = co_await timer->async_wait(kAwait); ec) co_return;
    }
  }

  template <class Ws>
  static asio::awaitable<void> read_frames(std::shared_ptr<Ws> ws, sync::Sender<Event> tx) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws->async_read(buffer, kAwait);
      Event ev{Event::Text, {}, {}, {}};
      if (ec == websocket::error::closed) {
        ev.kind = Event::Closed;
      } else if (ec) {
        ev.kind = Event::Failed;
        ev.ec = ec;
      } else if (ws->got_text()) {
        ev.text = beast::buffers_to_string(buffer.data());
      } else {
        continue;  // binary frames carry nothing for the host
      }
      const bool last = ev.kind != Event::Text;
      if (tx.try_send(std::move(ev)) != sync::SendResult::Ok || last) co_return;
    }
  }

  void handle_text(const std::string& text) {
    auto parsed = json::parse_strict(text, json::DuplicateKeys::last_wins);
    if (!parsed) return;  // not JSON (or nested past the limit): no sweep either
    Json msg = std::move(*parsed);
    if (const std::string* kind = json::string_member(msg, "t")) {
      if (*kind == "registered") {
        on_registered(msg);
      } else if (*kind == "error") {
        const std::string* m = json::string_member(msg, "message");
        std::string message = m ? *m : std::string("bilinmeyen hata");
        ZLOG_WARN(kTarget, "sunucu hatası: ", message);
        std::unique_lock lock(app_->server_status_lock);
        app_->server_status.server_error = std::move(message);
      } else if (*kind == "incoming") {
        on_incoming(msg);
      } else if (*kind == "signal") {
        const std::string* sid = json::string_member(msg, "sid");
        auto route = routes_.find(sid ? *sid : std::string());
        if (route != routes_.end()) {
          if (auto data = msg.find("data"); data != msg.end()) route->second.try_send(std::move(*data));
        }
      } else if (*kind == "peer_left") {
        const std::string* sid = json::string_member(msg, "sid");
        auto route = routes_.find(sid ? *sid : std::string());
        if (route != routes_.end()) {
          route->second.try_send(Json{{"type", "bye"}});
          routes_.erase(route);  // the queue ends after the bye
        }
      }
    }
    std::erase_if(routes_, [](const auto& r) { return !r.second.receiver_alive(); });
  }

  void on_registered(const Json& msg) {
    std::optional<std::string> id;
    if (const std::string* s = json::string_member(msg, "id")) id = *s;
    ZLOG_INFO(kTarget, "sunucuya kayıt olundu, ID: ", id ? *id : std::string("?"));
    {
      std::unique_lock lock(app_->server_status_lock);
      app_->server_status.server_connected = true;
      app_->server_status.id = id;
      app_->server_status.server_error.reset();
    }
    // Saved on every "registered"; a failed save keeps the ID in memory and is not reported.
    [[maybe_unused]] Status saved = app_->update_config([&](state::Config& c) { c.device_id = id; });
  }

  void on_incoming(const Json& msg) {
    const std::string* sid = json::string_member(msg, "sid");
    if (!sid) return;
    auto ice = protocol::read_ice_servers(msg.contains("ice") ? &msg["ice"] : nullptr);
    auto remote = parse_viewer_ip(msg.contains("ip") ? &msg["ip"] : nullptr);
    auto [to_viewer, from_session] = rt::make_async_channel<Json>(session_ex_);
    auto [to_session, from_viewer] = rt::make_async_channel<Json>(session_ex_);
    // A newer "incoming" for the same sid replaces the route; the older session's inbound queue ends.
    routes_.insert_or_assign(*sid, std::move(to_session));
    SendQueue send = [tx = send_queue_](Json value) mutable {
      return tx.try_send(Event{Event::Send, std::move(value), {}, {}}) == sync::SendResult::Ok;
    };
    spawn_detached(session_ex_, forward_outgoing(*sid, std::move(from_session), std::move(send)));
    spawn_detached(session_ex_, start_session(*sid, std::move(ice), remote, app_, std::move(to_viewer),
                                              std::move(from_viewer), deps_.admit));
  }

  state::AppStateHandle app_;
  const Deps& deps_;
  asio::any_io_executor session_ex_;
  std::map<std::string, session::SignalSender> routes_;
  sync::Sender<Event> send_queue_;
};

// Resolves, connects, secures and opens the WebSocket within one deadline.
template <class Ws>
asio::awaitable<Status> open_socket(Ws& ws, const Target& target, tcp::resolver::results_type endpoints,
                                    std::chrono::steady_clock::time_point deadline) {
  auto& tcp_stream = beast::get_lowest_layer(ws);
  tcp_stream.expires_at(deadline);
  if (auto [ec, ep] = co_await tcp_stream.async_connect(endpoints, kAwait); ec) co_return from_code(ec);
  if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
    auto& tls = ws.next_layer();
    boost::system::error_code addr_ec;
    asio::ip::make_address(target.host, addr_ec);
    // Server name indication is for names only; an address literal is checked against the IP entries.
    if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
      co_return Error("TLS sunucu adı ayarlanamadı");
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    if (auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kAwait); ec) co_return from_code(ec);
  }
  // The opening handshake carries only what the protocol needs: no user agent, origin or subprotocol.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  websocket::response_type response;
  if (auto [ec] = co_await ws.async_handshake(response, target.host_header, target.path, kAwait); ec) {
    if (ec == websocket::error::upgrade_declined)
      co_return Error(ec.message(), {cat("HTTP ", response.result_int())});
    co_return from_code(ec);
  }
  tcp_stream.expires_never();
  co_return Status{};
}

asio::awaitable<Status> serve_on_strand(std::string url, state::AppStateHandle app, const Deps& deps,
                                        asio::any_io_executor session_ex) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + deps.timing.connect_limit;
  auto target = parse_target(url);
  if (!target) co_return std::move(target).error();

  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  auto resolved = co_await (resolver.async_resolve(target->host, target->port, kAwait) || timer.async_wait(kAwait));
  if (resolved.index() == 1) co_return Error(kTimeout);
  auto [resolve_ec, endpoints] = std::get<0>(std::move(resolved));
  if (resolve_ec) co_return Error(resolve_ec.message());

  Link link(app, deps, session_ex);
  if (target->tls) {
    auto ctx = make_tls_context();
    if (!ctx) co_return std::move(ctx).error();
    using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    auto ws = std::make_shared<Ws>(ex, *ctx);
    if (Status s = co_await open_socket(*ws, *target, endpoints, deadline); !s) co_return s;
    co_return co_await link.serve(ws);
  }
  using Ws = websocket::stream<beast::tcp_stream>;
  auto ws = std::make_shared<Ws>(ex);
  if (Status s = co_await open_socket(*ws, *target, endpoints, deadline); !s) co_return s;
  co_return co_await link.serve(ws);
}

asio::awaitable<void> wait_for(const Deps& deps, Millis duration) {
  if (deps.timing.sleep) {
    co_await deps.timing.sleep(duration);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(kAwait);
}

}  // namespace

std::string register_frame(std::string_view host_name, std::string_view secret) {
  Json j = Json::object();
  j["t"] = "register";
  j["name"] = host_name;
  j["platform"] = "windows";
  j["secret"] = secret;
  j["version"] = state::kVersion;
  return json::dump(j);
}

asio::awaitable<Status> serve_connection(std::string url, state::AppStateHandle app, const Deps& deps) {
  auto ex = co_await asio::this_coro::executor;
  // The socket, the routes and the reader are touched from several tasks; one strand keeps them
  // apart. Sessions run beside it on the runtime's own executor.
  co_return co_await asio::co_spawn(asio::make_strand(ex), serve_on_strand(std::move(url), std::move(app), deps, ex),
                                    asio::use_awaitable);
}

asio::awaitable<void> run(state::AppStateHandle app, Deps deps) {
  const Timing& t = deps.timing;
  Millis backoff = t.backoff_first;
  for (;;) {
    std::string url;
    {
      std::shared_lock lock(app->config_lock);
      url = app->config.server_url;
    }
    if (url.empty()) {
      co_await wait_for(deps, t.url_poll);
      continue;
    }
    Status result;
    try {
      result = co_await serve_connection(url, app, deps);
    } catch (const std::exception& e) {
      result = Error(e.what());
    }
    if (!result) {
      ZLOG_WARN(kTarget, "sunucu bağlantısı: ", result.error().chain(": "));
      std::unique_lock lock(app->server_status_lock);
      app->server_status.server_error = result.error().message();
    } else {
      backoff = t.backoff_first;
    }
    {
      std::unique_lock lock(app->server_status_lock);
      app->server_status.server_connected = false;
    }
    co_await wait_for(deps, backoff);
    backoff = std::min(backoff * 2, t.backoff_max);
  }
}

}  // namespace zelk::signaling
