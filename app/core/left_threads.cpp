#include "core/left_threads.hpp"

#include "zelk/thread.hpp"

namespace zelk::app {

LeftThreads& LeftThreads::instance() {
  static LeftThreads left;
  return left;
}

LeftThreads::~LeftThreads() { finish(); }

void LeftThreads::keep(std::function<void()> join) {
  std::thread ended;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(join));
    if (working_) return;
    // The previous thread has left its loop (or there was none): it is joined at once.
    ended = std::move(thread_);
    working_ = true;
    thread_ = start_thread("zelk-left", [this] { run(); });
  }
  if (ended.joinable()) ended.join();
}

void LeftThreads::finish() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

int LeftThreads::pending() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(jobs_.size()) + running_;
}

void LeftThreads::run() {
  std::unique_lock lock(mu_);
  while (!jobs_.empty()) {
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // what the wait held goes on this thread, before the count says it is done
    lock.lock();
    --running_;
  }
  working_ = false;
}

}  // namespace zelk::app
