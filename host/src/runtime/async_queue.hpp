#pragma once
// The asynchronous reading end of a zelk::sync channel, for coroutines on the host's runtime.
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/notifier.hpp"
#include "sync/channel.hpp"

namespace zelk::rt {

template <class T>
class AsyncReceiver {
 public:
  AsyncReceiver() = default;
  AsyncReceiver(asio::any_io_executor ex, sync::Receiver<T> rx) : rx_(std::move(rx)), notifier_(std::in_place, ex) {
    rx_.set_waker([n = *notifier_] { n.notify(); });
  }

  // The next item, or nothing once every sender is gone and the queue is drained.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto item = rx_.try_recv()) co_return item;
      if (rx_.closed()) co_return std::nullopt;
      co_await notifier_->async_wait(asio::use_awaitable);
    }
  }

  std::optional<T> try_recv() { return rx_.try_recv(); }
  // Every sender gone and nothing left to take.
  bool closed() const { return rx_.closed(); }
  // Also calls `waker` (on the sender's thread) after each send and at close.
  void add_waker(std::function<void()> waker) {
    rx_.set_waker([n = *notifier_, w = std::move(waker)] {
      n.notify();
      w();
    });
  }
  explicit operator bool() const { return static_cast<bool>(rx_); }
  void close() { rx_.close(); }

 private:
  sync::Receiver<T> rx_;
  std::optional<Notifier> notifier_;
};

template <class T>
std::pair<sync::Sender<T>, AsyncReceiver<T>> make_async_channel(asio::any_io_executor ex, std::size_t capacity = 0) {
  auto [tx, rx] = sync::make_channel<T>(capacity);
  return {std::move(tx), AsyncReceiver<T>(std::move(ex), std::move(rx))};
}

}  // namespace zelk::rt
