#pragma once
// Threads whose owners have gone before them. An owner that must not wait for its thread (the UI thread
// while a large picture decodes) hands over the wait instead: it runs here, on a thread of this
// process's own that lives only while there is something to wait for, and `finish` waits for every
// wait handed over so far, so none outlives the app.
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zelk::app {

class LeftThreads {
 public:
  static LeftThreads& instance();
  ~LeftThreads();

  // `join` waits for a thread that has been told to end (and may free what it used).
  void keep(std::function<void()> join);
  // Waits until every wait handed over so far is done.
  void finish();
  // Waits handed over and not yet done.
  int pending() const;

 private:
  void run();

  mutable std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  int running_ = 0;
  bool working_ = false;  // the waiting thread is in its loop
  std::thread thread_;
};

}  // namespace zelk::app
