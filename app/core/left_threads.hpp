#pragma once
// Threads whose owners have gone before them. An owner that must not wait for its thread (the UI thread
// while a large picture decodes) hands over the wait instead: it runs here, on a thread of this
// process's own, and `finish` waits for every wait handed over so far, so none outlives the app.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zelk::app {

class LeftThreads {
 public:
  static LeftThreads& instance();
  ~LeftThreads();

  // `join` waits for a thread that has been told to end (and may free what it used).
  void keep(std::function<void()> join);
  // Runs every wait handed over, then ends the waiting thread; a later `keep` starts it again.
  void finish();
  // Waits handed over and not yet done.
  int pending() const;

 private:
  // Ends once `ending` is set and nothing is left (a thread started after a `finish` has a flag of its own).
  void run(const bool& ending);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int running_ = 0;
  std::shared_ptr<bool> ending_;
  std::thread thread_;
};

}  // namespace zelk::app
