#include "state/close_signal.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace zelk::state {
namespace detail {

struct CloseState {
  std::mutex mutex;
  bool value = false;
  std::uint64_t version = 0;
  int senders = 0;
  int receivers = 0;
  bool closed = false;
  std::list<std::function<void()>> waiters;  // wakers of the receiving sides

  void wake_all() {
    for (auto& w : waiters) w();
  }
};

}  // namespace detail

CloseSender::CloseSender(std::shared_ptr<detail::CloseState> s) : s_(std::move(s)) {
  std::lock_guard lock(s_->mutex);
  ++s_->senders;
}

CloseSender::CloseSender(const CloseSender& other) : s_(other.s_) {
  if (!s_) return;
  std::lock_guard lock(s_->mutex);
  ++s_->senders;
}

CloseSender::CloseSender(CloseSender&& other) noexcept : s_(std::move(other.s_)) {}

CloseSender& CloseSender::operator=(CloseSender other) noexcept {
  std::swap(s_, other.s_);
  return *this;
}

CloseSender::~CloseSender() {
  if (!s_) return;
  std::lock_guard lock(s_->mutex);
  if (--s_->senders == 0) {
    s_->closed = true;
    s_->wake_all();
  }
}

bool CloseSender::send(bool value) const {
  if (!s_) return false;
  std::lock_guard lock(s_->mutex);
  if (s_->receivers == 0) return false;
  s_->value = value;
  ++s_->version;
  s_->wake_all();
  return true;
}

bool CloseSender::has_receivers() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mutex);
  return s_->receivers > 0;
}

CloseReceiver CloseSender::subscribe(boost::asio::any_io_executor ex) const { return CloseReceiver(s_, std::move(ex)); }

CloseReceiver::CloseReceiver(std::shared_ptr<detail::CloseState> s, boost::asio::any_io_executor ex)
    : s_(std::move(s)), notifier_(std::in_place, ex) {
  std::lock_guard lock(s_->mutex);
  ++s_->receivers;
  slot_ = s_->waiters.insert(s_->waiters.end(), [n = *notifier_] { n.notify(); });
  seen_ = s_->version;
}

CloseReceiver::CloseReceiver(CloseReceiver&& other) noexcept
    : s_(std::move(other.s_)), notifier_(std::move(other.notifier_)), slot_(other.slot_), extra_(other.extra_),
      seen_(other.seen_) {}

CloseReceiver& CloseReceiver::operator=(CloseReceiver&& other) noexcept {
  if (this != &other) {
    release();
    s_ = std::move(other.s_);
    notifier_ = std::move(other.notifier_);
    slot_ = other.slot_;
    extra_ = other.extra_;
    seen_ = other.seen_;
  }
  return *this;
}

CloseReceiver::~CloseReceiver() { release(); }

void CloseReceiver::release() {
  if (!s_) return;
  // Held here until the lock is given back: this may be the last owner, and the mutex lives in the state.
  const auto s = std::move(s_);
  std::lock_guard lock(s->mutex);
  --s->receivers;
  s->waiters.erase(slot_);
  if (extra_) s->waiters.erase(*extra_);
}

bool CloseReceiver::take_change() {
  std::lock_guard lock(s_->mutex);
  if (s_->version <= seen_) return false;
  seen_ = s_->version;
  return true;
}

bool CloseReceiver::closed_without_change() const {
  std::lock_guard lock(s_->mutex);
  return s_->closed && s_->version <= seen_;
}

void CloseReceiver::add_waker(std::function<void()> waker) {
  std::lock_guard lock(s_->mutex);
  if (extra_) s_->waiters.erase(*extra_);
  extra_ = s_->waiters.insert(s_->waiters.end(), std::move(waker));
}

bool CloseReceiver::value() const {
  std::lock_guard lock(s_->mutex);
  return s_->value;
}

bool CloseReceiver::has_changed() const {
  std::lock_guard lock(s_->mutex);
  return s_->version > seen_;
}

boost::asio::awaitable<bool> CloseReceiver::changed() {
  for (;;) {
    {
      std::lock_guard lock(s_->mutex);
      if (s_->version > seen_) {
        seen_ = s_->version;
        co_return true;
      }
      if (s_->closed) co_return false;
    }
    co_await notifier_->async_wait(boost::asio::use_awaitable);
  }
}

std::pair<CloseSender, CloseReceiver> make_close_signal(boost::asio::any_io_executor ex, bool initial) {
  auto s = std::make_shared<detail::CloseState>();
  s->value = initial;
  CloseSender tx(s);
  CloseReceiver rx(s, std::move(ex));
  return {std::move(tx), std::move(rx)};
}

}  // namespace zelk::state
