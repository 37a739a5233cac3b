#pragma once
// A wake-up that any thread can give and one coroutine at a time can wait for.
//
// notify() from any thread completes the pending wait, or, when nobody waits, makes the next wait
// complete at once, so a wake given between a waiter's check and its wait is never lost. Waits
// may complete without a matching change (callers loop and re-check). A wait supports per-operation
// cancellation, so it can race a timer with `||` from asio's awaitable operators.
#include <memory>
#include <mutex>

#include <functional>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace zelk::rt {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

class Notifier {
 public:
  explicit Notifier(asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}

  // Thread-safe; never blocks.
  void notify() const { complete(st_, error_code{}, true); }

  // Completes with no error when woken, with operation_aborted when cancelled.
  template <class Token>
  auto async_wait(Token&& token) const {
    return asio::async_initiate<Token, void(error_code)>(
        [st = st_](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(st->mutex);
          if (st->pending) {
            st->pending = false;
            lock.unlock();
            auto ex = asio::get_associated_executor(handler, st->executor);
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
            return;
          }
          st->handler_executor = asio::get_associated_executor(handler, st->executor);
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(st)](asio::cancellation_type) {
              if (auto s = weak.lock()) complete(s, asio::error::operation_aborted, false);
            });
          }
          // Handlers are move-only; a shared holder makes them fit a std::function.
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          st->handler = [held](error_code ec) { std::move (*held)(ec); };
        },
        token);
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::any_io_executor executor;
    std::mutex mutex;
    bool pending = false;
    std::function<void(error_code)> handler;
    asio::any_io_executor handler_executor;  // where the waiting coroutine resumes
  };

  static void complete(const std::shared_ptr<State>& st, error_code ec, bool remember) {
    std::unique_lock lock(st->mutex);
    if (!st->handler) {
      if (remember) st->pending = true;
      return;
    }
    auto h = std::move(st->handler);
    st->handler = nullptr;
    auto ex = std::move(st->handler_executor);
    lock.unlock();
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }

  std::shared_ptr<State> st_;
};

}  // namespace zelk::rt
