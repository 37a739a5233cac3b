#include "core/left_threads.hpp"

#include "zelk/thread.hpp"

namespace zelk::app {

LeftThreads& LeftThreads::instance() {
  static LeftThreads left;
  return left;
}

LeftThreads::~LeftThreads() { finish(); }

void LeftThreads::keep(std::function<void()> join) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(join));
  if (!thread_.joinable()) {
    ending_ = std::make_shared<bool>(false);
    thread_ = start_thread("zelk-left", [this, ending = ending_] { run(*ending); });
  }
  cv_.notify_all();
}

void LeftThreads::finish() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (ending_) *ending_ = true;
    cv_.notify_all();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

int LeftThreads::pending() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(jobs_.size()) + running_;
}

void LeftThreads::run(const bool& ending) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return ending || !jobs_.empty(); });
    if (jobs_.empty()) return;  // ending, and nothing left to wait for
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // what the wait held goes on this thread, before the count says it is done
    lock.lock();
    --running_;
  }
}

}  // namespace zelk::app
