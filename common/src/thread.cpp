#include "zelk/thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace zelk {

void set_thread_name(std::thread& thread, const char* name) {
  if (!name) return;
  // The kernel keeps 15 bytes and refuses a longer name outright.
  const std::string cut = std::string(name).substr(0, 15);
  (void)pthread_setname_np(thread.native_handle(), cut.c_str());
}

void sleep_unless(const std::atomic<bool>& stop, std::chrono::milliseconds duration) {
  constexpr std::chrono::milliseconds kSlice{20};
  const auto end = std::chrono::steady_clock::now() + duration;
  while (!stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
  }
}

void WorkerThread::Done::set() {
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
}

WorkerThread::~WorkerThread() {
  if (thread_.joinable()) thread_.detach();
}

bool WorkerThread::join_until(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(done_->mu);
    if (!done_->cv.wait_until(lock, deadline, [this] { return done_->done; })) return false;
  }
  thread_.join();
  return true;
}

}  // namespace zelk
