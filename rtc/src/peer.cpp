// A peer's creation, state and close; the roles are in the other peer_*.cpp files.
#include "peer_impl.hpp"

namespace zelk::rtc {

std::string_view to_string(PeerState state) {
  switch (state) {
    case PeerState::new_: return "new";
    case PeerState::connecting: return "connecting";
    case PeerState::connected: return "connected";
    case PeerState::disconnected: return "disconnected";
    case PeerState::failed: return "failed";
    case PeerState::closed: return "closed";
  }
  return "new";
}

Peer::Peer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Peer::~Peer() { close(); }

Result<std::shared_ptr<Peer>> Peer::create(PeerConfig config, PeerHandlers handlers, Executor executor) {
  if (!executor) return Error("a peer needs an executor");
  if (auto st = initialize(); !st) return st.error();
  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  impl->handlers = std::move(handlers);
  impl->executor = std::move(executor);
  // Channel events arrive on stack threads, which the teardown stops before the peer can go.
  impl->trust->check = [raw = impl.get()] { raw->request_verification(); };
  if (auto st = impl->build(); !st) {
    impl->closing = true;
    if (impl->pipe) {
      // Even a half-built pipeline may have started threads: stop them off the caller's thread.
      detail::post([impl] { impl->teardown(); });
    }
    return st.error().context("WebRTC peer could not be created");
  }
  return std::shared_ptr<Peer>(new Peer(std::move(impl)));
}

PeerState Peer::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

void Peer::close(std::function<void()> done) {
  if (impl_->closing.exchange(true)) {
    // The teardown was queued on the same serial worker before this, so this runs after it.
    if (done) {
      auto impl = impl_;
      detail::post([impl, done = std::move(done)]() mutable {
        impl->complete_ungated<int>([done = std::move(done)](int) { done(); }, 0);
      });
    }
    return;
  }
  auto impl = impl_;
  detail::post([impl, done = std::move(done)]() mutable {
    impl->teardown();
    if (done) impl->complete_ungated<int>([done = std::move(done)](int) { done(); }, 0);
  });
}

}  // namespace zelk::rtc
