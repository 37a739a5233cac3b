#pragma once
// Starting a thread under a name (shown by ps, top and debuggers; at most 15 bytes are kept). The name
// is given before the thread is handed back, so whoever looks right after the start already sees it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zelk {

void set_thread_name(std::thread& thread, const char* name);

template <class F>
std::thread start_thread(const char* name, F&& body) {
  std::thread thread(std::forward<F>(body));
  set_thread_name(thread, name);
  return thread;
}

// A named thread that tells when its body has returned, so that its owner can join it with a time
// limit instead of waiting for ever. One that is still running when dropped is let go (detached).
class WorkerThread {
 public:
  template <class F>
  WorkerThread(const char* name, F&& body) : name_(name ? name : "?"), done_(std::make_shared<Done>()) {
    thread_ = start_thread(name, [done = done_, body = std::forward<F>(body)]() mutable {
      body();
      done->set();
    });
  }
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&&) noexcept = default;
  ~WorkerThread();

  // Waits until the body has returned or `deadline` has passed; joins the thread in the first case.
  // True when it is joined (also when it was before).
  bool join_until(std::chrono::steady_clock::time_point deadline);
  // The name it was started under ("?" for none).
  const std::string& name() const { return name_; }

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void set();
  };
  std::string name_;
  std::shared_ptr<Done> done_;
  std::thread thread_;
};

// Sleeps for `duration`, or less once `stop` is set (looked at every 20 ms): a thread's waits between
// retries end with it.
void sleep_unless(const std::atomic<bool>& stop, std::chrono::milliseconds duration);

// Where a module hands the worker it started, for its owner to join; an empty one lets it go.
using KeepWorker = std::function<void(WorkerThread)>;

}  // namespace zelk
