#pragma once
// A stand-in for the session engine's admission that keeps its contract: one session at a time (a
// second viewer gets {"type":"bye","reason":"busy"} and the error "başka bir oturum etkin"), the
// active-session slot filled while a session runs and emptied after it, and a final {"type":"bye"}.
// Its "session" answers every "offer" with an "answer", echoes "candidate"s, and ends on "bye", on the
// end of its inbound queue (unless `survive_road_loss`, like an authenticated session) or when the
// slot's close signal is raised.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "state/active_session.hpp"
#include "session/request.hpp"

namespace zelk::testing {

struct SeenRequest {
  std::string sid;
  std::string via;
  std::optional<std::string> remote;
  std::vector<protocol::IceServer> ice;
  std::optional<std::string> udp_bind;
};

class FakeAdmission {
 public:
  bool survive_road_loss = false;

  session::Admit admit() {
    return [this](session::SessionRequest req) { return run(std::move(req)); };
  }

  // What the sessions read from their inbound queues, as (sid, compact JSON); "<end>" marks the end.
  std::vector<std::pair<std::string, std::string>> inbound() const {
    std::lock_guard lock(mutex_);
    return inbound_;
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(requests_, inbound_, finished_); });
  }
  int finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  boost::asio::awaitable<Status> run(session::SessionRequest req) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({req.sid, req.via,
                           req.remote ? std::optional<std::string>(state::remote_text(req.remote)) : std::nullopt,
                           req.ice, req.udp_bind});
      cv_.notify_all();
    }
    auto ex = co_await asio::this_coro::executor;
    state::CloseReceiver close_rx;
    {
      std::lock_guard lock(req.app->active_session_lock);
      if (req.app->active_session) {
        req.to_viewer.try_send(Json{{"type", "bye"}, {"reason", "busy"}});
        co_return Error("başka bir oturum etkin");
      }
      auto [tx, rx] = state::make_close_signal(ex);
      close_rx = std::move(rx);
      req.app->active_session = state::ActiveSession{req.sid, req.via, state::remote_text(req.remote),
                                                       state::unix_now(), false, std::move(tx)};
    }
    bool road_open = true;
    for (;;) {
      if (!road_open) {
        co_await close_rx.changed();
        break;
      }
      auto next = co_await (req.from_viewer.recv() || close_rx.changed());
      if (next.index() == 1) break;
      auto value = std::get<0>(std::move(next));
      note(req.sid, value ? json::dump(*value) : std::string("<end>"));
      if (!value) {
        if (!survive_road_loss) break;
        road_open = false;
        continue;
      }
      const std::string* type = json::string_member(*value, "type");
      if (!type) continue;
      if (*type == "offer") req.to_viewer.try_send(Json{{"type", "answer"}, {"sdp", "answer-to-" + req.sid}});
      if (*type == "candidate") req.to_viewer.try_send(*value);
      if (*type == "bye") break;
    }
    req.to_viewer.try_send(Json{{"type", "bye"}});
    {
      std::lock_guard lock(req.app->active_session_lock);
      req.app->active_session.reset();
    }
    std::lock_guard lock(mutex_);
    ++finished_;
    cv_.notify_all();
    co_return Status{};
  }

  void note(const std::string& sid, std::string text) {
    std::lock_guard lock(mutex_);
    inbound_.emplace_back(sid, std::move(text));
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SeenRequest> requests_;
  std::vector<std::pair<std::string, std::string>> inbound_;
  int finished_ = 0;
};

}  // namespace zelk::testing
