#include "main/services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/json_lists.hpp"
#include "api/server.hpp"
#include "capture/capture.hpp"
#include "direct/server.hpp"
#include "log/log.hpp"
#include "main/host_body.hpp"
#include "session/session.hpp"
#include "signaling/client.hpp"
#include "web/page.hpp"
#include "wol/wol.hpp"
#include "zelk/cat.hpp"

namespace zelk::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr const char* kTarget = "zelk_host";

// The service gives its agent 3 s from SIGTERM to SIGKILL, and an orderly stop (the close message, the
// peer's close, the session's threads joined) is meant to be over well inside that. A stop past this
// says what it still waits for, and waits on within the limits below: ended part-way by the SIGKILL, it
// has left its reason in the log.
constexpr std::chrono::milliseconds kStopBudget{2000};
// Past these the stop gives up on the session, or on its threads, and the process ends without them.
constexpr std::chrono::milliseconds kSessionEndLimit{15000};
constexpr std::chrono::milliseconds kWorkerJoinLimit{10000};

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// One admission while the host runs; none once it stops.
asio::awaitable<Status> admit_while_running(session::SessionRequest request, session::SessionEnvHandle env,
                                            std::shared_ptr<SessionGate> gate) {
  if (!gate->enter()) co_return Error("host kapanıyor");
  struct Leave {
    SessionGate& gate;
    ~Leave() { gate.leave(); }
  } leave{*gate};
  co_return co_await session::admit_viewer(std::move(request), std::move(env));
}

}  // namespace

bool SessionGate::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void SessionGate::leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0) idle_.notify();
}

void SessionGate::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

asio::awaitable<bool> SessionGate::wait_idle(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (inside_ == 0) co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await (idle_.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  }
}

Servers start_servers(rt::Runtime& runtime, const state::AppStateHandle& app, conn::Listener api_listener,
                      std::optional<conn::Listener> direct_listener) {
  Servers servers{std::make_shared<SessionGate>(runtime.executor()), session::SessionEnv::system(runtime.blocking_pool())};
  signaling::Admit admit = [env = servers.env, gate = servers.gate](session::SessionRequest r) {
    return admit_while_running(std::move(r), env, gate);
  };
  // The servers never return on their own; an exception ends only the server it came from.
  auto ignore = [](std::exception_ptr) {};
  api::Deps api_deps;
  api_deps.list_monitors = [] { return capture::list_monitors(); };
  api_deps.list_adapters = [] { return api::adapters_to_json(wol::list_adapters()); };
  api_deps.claim_direct_port = claim_direct_port;
  api_deps.blocking = &runtime.blocking_pool();
  boost::asio::co_spawn(runtime.executor(), api::serve(app, std::move(api_deps), std::move(api_listener)), ignore);
  direct::Deps direct_deps;
  direct_deps.admit = admit;
  direct_deps.page = [] { return web::page(); };
  if (direct_listener)
    boost::asio::co_spawn(runtime.executor(), direct::serve(app, std::move(direct_deps), std::move(*direct_listener)),
                          ignore);
  signaling::Deps signal_deps;
  signal_deps.admit = admit;
  boost::asio::co_spawn(runtime.executor(), signaling::run(app, std::move(signal_deps)), ignore);
  return servers;
}

asio::awaitable<void> stop_servers(rt::Runtime& runtime, const Servers& servers, state::AppState& app) {
  using Clock = std::chrono::steady_clock;
  const auto budget_end = Clock::now() + kStopBudget;
  auto budget_left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - Clock::now()),
                    std::chrono::milliseconds(0));
  };
  servers.gate->close();
  // One step with admission's: a viewer is either in the slot now, and closed here, or refused.
  {
    std::lock_guard lock(app.active_session_lock);
    app.admissions_closed = true;
    if (app.active_session) app.active_session->close.send(true);
  }
  if (!co_await servers.gate->wait_idle(budget_left())) {
    std::string waiting = "kabul edilen izleyici";
    {
      std::lock_guard lock(app.active_session_lock);
      if (const auto& s = app.active_session)
        waiting = cat("oturum ", s->sid, " (", s->ending.empty() ? "kapanışı başlamadı" : s->ending, ")");
    }
    ZLOG_WARN(kTarget, "durdurma ", kStopBudget.count(), " ms'yi aştı; bekleniyor: ", waiting);
    if (!co_await servers.gate->wait_idle(kSessionEndLimit))
      ZLOG_WARN(kTarget, "oturum ", kSessionEndLimit.count(), " ms içinde bitmedi");
  }
  if (servers.env->join_workers) {
    auto join = rt::run_blocking(runtime.blocking_pool(),
                                 [env = servers.env, limit = budget_left()] { return env->join_workers(limit); });
    std::vector<std::string> left = co_await std::move(join);
    if (!left.empty()) {
      ZLOG_WARN(kTarget, "durdurma ", kStopBudget.count(), " ms'yi aştı; ", left.size(), " iş parçacığı bekleniyor (",
                listed(left), ")");
      auto rest = rt::run_blocking(runtime.blocking_pool(),
                                   [env = servers.env] { return env->join_workers(kWorkerJoinLimit); });
      left = co_await std::move(rest);
      if (!left.empty())
        ZLOG_WARN(kTarget, left.size(), " iş parçacığı ", kWorkerJoinLimit.count(), " ms içinde bitmedi (", listed(left), ")");
    }
  }
}

}  // namespace zelk::host
