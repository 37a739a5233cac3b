#pragma once
// A session's close request: a latest-value cell for one boolean, shared between sending sides (the
// local API's disconnect, the panel's button, the control channel) and receiving sides (the session
// task). Every send advances a version and wakes every receiver, also when the value does not change,
// so a second request wakes the session again. Senders may be on any thread, including threads outside
// the runtime (the panel thread).
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/notifier.hpp"

namespace zelk::state {

namespace detail {
struct CloseState;
}

class CloseReceiver;

class CloseSender {
 public:
  CloseSender() = default;
  CloseSender(const CloseSender& other);
  CloseSender(CloseSender&& other) noexcept;
  CloseSender& operator=(CloseSender other) noexcept;
  ~CloseSender();

  // Stores the value and wakes every receiver; false (and no change) when no receiver is left.
  bool send(bool value) const;
  // A new receiving side that counts the current version as seen.
  CloseReceiver subscribe(boost::asio::any_io_executor ex) const;
  bool has_receivers() const;
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend std::pair<CloseSender, CloseReceiver> make_close_signal(boost::asio::any_io_executor, bool);
  explicit CloseSender(std::shared_ptr<detail::CloseState> s);
  std::shared_ptr<detail::CloseState> s_;
};

class CloseReceiver {
 public:
  CloseReceiver() = default;
  CloseReceiver(CloseReceiver&& other) noexcept;
  CloseReceiver& operator=(CloseReceiver&& other) noexcept;
  ~CloseReceiver();

  // Completes with true as soon as a version newer than the last seen one exists (marking it seen);
  // with false when every sender is gone and nothing newer was sent.
  boost::asio::awaitable<bool> changed();
  bool value() const;
  // A newer version exists (without waiting or marking it seen).
  bool has_changed() const;
  // Marks the newest version seen; true when it was newer than the last seen one.
  bool take_change();
  // Every closed mark has been set and nothing newer was sent.
  bool closed_without_change() const;
  // Also calls `waker` (from any thread) on every send and when the last sender goes.
  void add_waker(std::function<void()> waker);

 private:
  friend class CloseSender;
  friend std::pair<CloseSender, CloseReceiver> make_close_signal(boost::asio::any_io_executor, bool);
  CloseReceiver(std::shared_ptr<detail::CloseState> s, boost::asio::any_io_executor ex);
  void release();
  std::shared_ptr<detail::CloseState> s_;
  std::optional<rt::Notifier> notifier_;
  std::list<std::function<void()>>::iterator slot_;
  std::optional<std::list<std::function<void()>>::iterator> extra_;
  std::uint64_t seen_ = 0;
};

std::pair<CloseSender, CloseReceiver> make_close_signal(boost::asio::any_io_executor ex, bool initial = false);

}  // namespace zelk::state
