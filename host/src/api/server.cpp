#include "api/server.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "conn/accept.hpp"
#include "conn/connections.hpp"
#include "conn/listener.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace zelk::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kTarget = "zelk_host::api";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

enum class Route { Status, Password, TempPassword, Disconnect, Config, UpdateCheck };

struct RouteEntry {
  std::string_view path;
  http::verb method;
  Route route;
};

constexpr RouteEntry kRoutes[] = {
    {"/api/status", http::verb::get, Route::Status},
    {"/api/password", http::verb::post, Route::Password},
    {"/api/temp-password", http::verb::post, Route::TempPassword},
    {"/api/disconnect", http::verb::post, Route::Disconnect},
    {"/api/config", http::verb::post, Route::Config},
    {"/api/update-check", http::verb::post, Route::UpdateCheck},
};

std::optional<std::string_view> token_of(const http::fields& headers) {
  auto it = headers.find("x-zelk-token");  // names compare without regard to case; the first one counts
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

class Connection {
 public:
  Connection(state::AppStateHandle app, const Deps& deps) : app_(std::move(app)), deps_(deps) {}

  asio::awaitable<void> serve(tcp::socket socket, conn::Connections& table) {
    beast::tcp_stream stream(std::move(socket));
    const conn::Limits& limits = deps_.limits;
    auto entry = table.open(co_await asio::this_coro::executor, [&stream] { conn::close(stream); });
    if (!entry) {
      conn::close(stream);
      co_return;
    }
    beast::flat_buffer buffer(limits.read_buffer);
    for (;;) {
      http::request_parser<http::string_body> parser;
      // The body limit belongs to the JSON routes and is applied after routing, so an oversized body
      // on an unknown path still earns its 404.
      parser.body_limit(boost::none);
      if (auto ec = co_await conn::read_header(stream, buffer, parser, *entry, limits); ec) {
        if (unsigned status = conn::failed_read_status(ec, parser); status != 0) {
          co_await reply(stream, Reply::bare(status), 11, false);
          co_await conn::drain(stream, 4 * kBodyLimit);
        }
        co_return;
      }
      bool keep = parser.get().keep_alive();
      Reply r = co_await handle(stream, buffer, parser, keep);
      const bool sent = co_await reply(stream, r, parser.get().version(), keep);
      if (sent && keep) continue;
      if (sent && !parser.is_done()) co_await conn::drain(stream, 4 * kBodyLimit);
      co_return;
    }
  }

 private:
  asio::awaitable<bool> reply(beast::tcp_stream& stream, const Reply& r, unsigned version, bool keep) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    res.body() = r.body;
    res.keep_alive(keep);
    res.prepare_payload();
    stream.expires_after(deps_.limits.write_time);
    auto [ec, n] = co_await http::async_write(stream, res, kAwait);
    if (!keep || ec) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return !ec;
  }

  asio::awaitable<Reply> handle(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                http::request_parser<http::string_body>& parser, bool& keep) {
    const auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    const RouteEntry* found = nullptr;
    bool path_known = false;
    for (const auto& e : kRoutes) {
      if (e.path != path) continue;
      path_known = true;
      if (e.method == req.method()) found = &e;
    }
    // A body that this request does not read stays on the wire; the connection cannot be reused.
    const bool needs_body = found && (found->route == Route::Password || found->route == Route::Config);
    if (!needs_body && !parser.is_done()) keep = false;
    if (!path_known) co_return Reply::bare(404);
    if (!found) co_return Reply::bare(405);

    std::string body;
    if (needs_body) {
      auto ct = req.find(http::field::content_type);
      if (ct == req.end() || !is_json_content_type(std::string_view(ct->value().data(), ct->value().size()))) {
        if (!parser.is_done()) keep = false;
        co_return unsupported_media_type();
      }
      if (parser.content_length() && *parser.content_length() > kBodyLimit) {
        keep = false;
        co_return body_not_buffered("length limit exceeded", true);
      }
      parser.body_limit(kBodyLimit);
      if (!parser.is_done()) {
        if (auto ec = co_await conn::read_body(stream, buffer, parser, deps_.limits); ec) {
          keep = false;
          if (ec == http::error::body_limit) co_return body_not_buffered("length limit exceeded", true);
          co_return body_not_buffered(ec.message(), false);
        }
      }
      body = std::move(parser.get().body());
    }

    auto token = token_of(req);
    state::AppState& app = *app_;
    std::function<Reply()> blocking;
    switch (found->route) {
      case Route::Status:
        co_return status(app, deps_, token);
      case Route::TempPassword:
        co_return renew_temp_password(app, token);
      case Route::Disconnect:
        co_return disconnect(app, token);
      case Route::UpdateCheck:
        co_return request_update_check(app, deps_, token);
      case Route::Password: {
        auto read = read_password_req(body);
        if (auto* refusal = std::get_if<Reply>(&read)) co_return *refusal;
        co_return set_password(app, std::get<PasswordReq>(read), token);
      }
      case Route::Config: {
        auto read = read_config_req(body);
        if (auto* refusal = std::get_if<Reply>(&read)) co_return *refusal;
        const ConfigReq& change = std::get<ConfigReq>(read);
        if (!change.direct_port || !deps_.blocking) co_return set_config(app, change, token, deps_);
        // A new port is claimed (from the service, up to 2 s) and saved one change at a time: no worker of
        // the runtime waits for that. (Awaited outside the switch, which this compiler mishandles.)
        std::optional<std::string> own_token;
        if (token) own_token.emplace(*token);
        blocking = [app = app_, change, own_token, &deps = deps_] { return set_config(*app, change, own_token, deps); };
        break;
      }
    }
    if (blocking) co_return co_await rt::run_blocking(*deps_.blocking, std::move(blocking));
    co_return Reply::bare(404);
  }

  state::AppStateHandle app_;
  const Deps& deps_;
};

asio::awaitable<void> run_connection(tcp::socket socket, state::AppStateHandle app, std::shared_ptr<const Deps> deps,
                                     std::shared_ptr<conn::Connections> table) {
  Connection connection(std::move(app), *deps);
  co_await connection.serve(std::move(socket), *table);
}

}  // namespace

conn::Listener listen_or_exit(std::uint16_t port, const std::function<std::optional<std::string>(const Error&)>& explain) {
  auto listener = port < conn::kLowestPort ? Result<conn::Listener>(Error("1024'ten küçük portlar kullanılmaz"))
                                           : conn::listen_tcp(conn::kLoopback, port);
  if (!listener) {
    const std::string text = cat("yerel API açılamadı (127.0.0.1:", port, "): ", listener.error().chain(), "; host kapanıyor");
    ZLOG_ERROR(kTarget, text);
    // Also where the one who started the host looks first: a host that ends at once says why.
    std::fputs(cat(text, "\n").c_str(), stderr);
    if (const auto why = explain ? explain(listener.error()) : std::nullopt) {
      ZLOG_ERROR(kTarget, *why);
      std::fputs(cat(*why, "\n").c_str(), stderr);
    }
    std::fflush(nullptr);
    // The desktop app finds the host through this port; a host it cannot reach must not run on.
    std::_Exit(3);
  }
  return std::move(*listener);
}

asio::awaitable<void> serve(state::AppStateHandle app, Deps deps) {
  std::uint16_t port;
  {
    std::shared_lock lock(app->config_lock);
    port = app->config.api_port;
  }
  co_await serve(std::move(app), std::move(deps), listen_or_exit(port));
}

asio::awaitable<void> serve(state::AppStateHandle app, Deps deps, conn::Listener listener) {
  auto ex = co_await asio::this_coro::executor;
  std::uint16_t port;
  {
    std::shared_lock lock(app->config_lock);
    port = app->config.api_port;
  }
  const std::string address = cat("127.0.0.1:", port);
  auto acceptor = conn::acceptor_of(ex, listener);
  if (!acceptor) {
    ZLOG_ERROR(kTarget, "yerel API açılamadı (", address, "): ", acceptor.error().message());
    co_return;
  }
  ZLOG_INFO(kTarget, "yerel API: http://", address);
  auto shared_deps = std::make_shared<const Deps>(std::move(deps));
  auto table = conn::make_connections(shared_deps->limits.max_connections);
  co_await conn::accept_each(*acceptor, [&](tcp::socket socket) {
    auto conn_ex = socket.get_executor();
    asio::co_spawn(conn_ex, run_connection(std::move(socket), app, shared_deps, table), [](std::exception_ptr) {});
  });
}

}  // namespace zelk::api
