// A peer's creation, state and close; the roles are in the other peer_*.cpp files.
#include "peer_impl.hpp"

#include <algorithm>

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

std::optional<Error> Peer::failure() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failure;
}

void Peer::close(std::function<void()> done) {
  const bool first = !impl_->closing.exchange(true);
  auto impl = impl_;
  // The worker runs the first close's job before a later one's, so a later close only waits its turn.
  detail::post([impl, first, done = std::move(done)]() mutable {
    if (done) impl->close_waiters.push_back(std::move(done));
    if (first) impl->close_channels_then_teardown();
    else if (impl->close_finished) impl->finish_close();
  });
}

void Peer::Impl::close_channels_then_teardown() {
  std::vector<std::shared_ptr<DataChannel::Impl>> chans;
  bool connected = false;
  {
    std::lock_guard lock(mu);
    chans = channels;
    connected = state == PeerState::connected && pipe != nullptr;
  }
  // The caller hears nothing more from its channels once it has closed the peer.
  for (auto& c : chans) c->detach();
  std::vector<ClosingChannel> closing_channels;
  // A refused remote side gets nothing more, its streams' end included.
  if (connected && !sctp_blocked) {
    for (auto& c : chans) {
      if (c->ready_state() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) continue;
      ClosingChannel closing{c};
      // The teardown's own deadline bounds this wait.
      close_channel_once_sent(c, [sent = closing.close_sent] { *sent = true; }, std::chrono::steady_clock::time_point::max());
      closing_channels.push_back(std::move(closing));
    }
  }
  teardown_once_closed(std::move(closing_channels), std::chrono::steady_clock::now() + kChannelsCloseLimit);
}

void Peer::Impl::teardown_once_closed(std::vector<ClosingChannel> closing_channels,
                                      std::chrono::steady_clock::time_point deadline) {
  const bool all_closed = std::all_of(closing_channels.begin(), closing_channels.end(), [](const ClosingChannel& c) {
    return *c.close_sent && c.channel->ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  });
  if (all_closed || std::chrono::steady_clock::now() >= deadline) return finish_close();
  // Other peers' work goes on meanwhile: the worker is not held.
  detail::post_after(std::chrono::milliseconds(5),
                     [self = shared_from_this(), closing_channels = std::move(closing_channels), deadline]() mutable {
                       self->teardown_once_closed(std::move(closing_channels), deadline);
                     });
}

void Peer::Impl::finish_close() {
  teardown();
  close_finished = true;
  for (auto& done : std::exchange(close_waiters, {}))
    complete_ungated<int>([done = std::move(done)](int) { done(); }, 0);
}

}  // namespace zelk::rtc
