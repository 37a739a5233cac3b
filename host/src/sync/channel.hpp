#pragma once
// Thread-safe queues between the session's tasks and its capture threads.
//
// make_channel<T>(capacity) gives one Receiver and a copyable Sender. capacity 0 means unbounded.
// Sending never blocks: a full bounded queue refuses the item (Full), a queue whose receiver is gone
// refuses it too (Closed). The receiver sees the queue closed once every sender is gone and every
// queued item has been taken. A receiver may also register a waker, called (on the sender's thread)
// after each send and at close, so an asynchronous reader can be woken without a thread of its own.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zelk::sync {

enum class SendResult { Ok, Full, Closed };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t capacity = 0;
  int senders = 0;
  bool receiver_alive = true;
  std::function<void()> waker;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  SendResult try_send(T item) {
    if (!s_) return SendResult::Closed;
    std::function<void()> waker;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return SendResult::Closed;
      if (s_->capacity && s_->items.size() >= s_->capacity) return SendResult::Full;
      s_->items.push_back(std::move(item));
      waker = s_->waker;
    }
    s_->cv.notify_one();
    if (waker) waker();
    return SendResult::Ok;
  }

  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    return s_->receiver_alive;
  }

  explicit operator bool() const { return s_ != nullptr; }

  void reset() {
    if (!s_) return;
    std::function<void()> waker;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) waker = s_->waker;
    }
    s_->cv.notify_all();
    if (waker) waker();
    s_.reset();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until an item arrives or the queue is closed and drained (nothing then).
  std::optional<T> recv() {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop(lock);
  }

  // Waits at most `timeout`; nothing on time-out or on a closed, drained queue (see closed()).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(s_->mutex);
    return pop(lock);
  }

  // Every sender gone and nothing left to take.
  bool closed() const {
    std::lock_guard lock(s_->mutex);
    return s_->senders == 0 && s_->items.empty();
  }

  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(s_->mutex);
    s_->waker = std::move(waker);
  }

  explicit operator bool() const { return s_ != nullptr; }

  // Drops the receiving side: later sends report Closed.
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
    s_->items.clear();
    s_->waker = nullptr;
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace zelk::sync
