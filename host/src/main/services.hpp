#pragma once
// The host's long-running servers, started by the host body as detached tasks, and what a stop needs of
// them: no new viewer, the open session ended through its own teardown, its threads joined.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "conn/listener.hpp"
#include "runtime/notifier.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "state/state.hpp"

namespace zelk::host {

// The viewers admitted and not gone yet. Once closed, it lets no further viewer in.
class SessionGate {
 public:
  explicit SessionGate(boost::asio::any_io_executor ex) : idle_(std::move(ex)) {}

  // False once closed; otherwise the caller holds a place until leave().
  bool enter();
  void leave();
  void close();
  // Waits until no admitted viewer is left, at most `limit`; false when some still are.
  boost::asio::awaitable<bool> wait_idle(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  int inside_ = 0;
  bool closed_ = false;
  rt::Notifier idle_;
};

struct Servers {
  std::shared_ptr<SessionGate> gate;
  session::SessionEnvHandle env;
};

// The local API and the direct-mode server serve on listeners the body opened (no direct listener:
// direct mode is off or its port could not be had).
Servers start_servers(rt::Runtime& runtime, const state::AppStateHandle& app, conn::Listener api_listener,
                      std::optional<conn::Listener> direct_listener);

// The stop's first half, on the runtime: refuses new viewers, ends the open session the way the local
// API's disconnect does (its teardown stops the media threads and closes the peer) and waits for it,
// then joins what the session's threads left running. Meant to end inside the service's grace; past its
// budget it logs what it still waits for. Bounded; a session still negotiating when the bound passes is
// dropped with the runtime.
boost::asio::awaitable<void> stop_servers(rt::Runtime& runtime, const Servers& servers, state::AppState& app);

}  // namespace zelk::host
