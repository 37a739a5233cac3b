#pragma once
// Descriptors another user gave this process, closed on a thread of their own: closing one can wait as
// long as its maker likes (a TCP socket lingering on a send queue its peer never reads, a file whose
// FUSE daemon never answers the flush, a unix socket with such descriptors still in flight), and no
// loop that must answer waits on that.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "conn/descriptor.hpp"

namespace zelk::conn {

class Closer {
 public:
  // At most `capacity` descriptors waiting or being closed: a caller asks has_room before it takes in
  // more.
  explicit Closer(std::size_t capacity);
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  // Closes what is left and joins the thread, within kStopBound (see the .cpp for the one close that
  // nothing can cut short).
  ~Closer();

  bool has_room(std::size_t count) const;
  // Closed on the thread: a socket with no lingering (reset at once), a unix socket with everything in
  // flight on it taken out and closed the same way.
  void close(Descriptor d);

  static constexpr std::chrono::milliseconds kStopBound{1000};

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable changed;
    std::deque<Descriptor> queue;
    std::size_t in_hand = 0;
    bool stopping = false;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::size_t capacity_;
  std::thread thread_;
};

}  // namespace zelk::conn
