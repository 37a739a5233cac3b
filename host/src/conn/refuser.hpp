#pragma once
// A port held and not served (direct mode off, a new port until the next agent, the local API's port
// on [::1]) would leave its callers waiting in the listen queue until they give up: the refuser takes
// each of their connections and resets it at once.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "zelk/descriptor.hpp"
#include "conn/listener.hpp"

namespace zelk::conn {

class Refuser {
 public:
  Refuser();
  Refuser(const Refuser&) = delete;
  Refuser& operator=(const Refuser&) = delete;
  // Stops and joins its thread.
  ~Refuser();

  // From now on refuses on copies of `listeners` alone, and lets go of the copies of the set before, so
  // a port dropped elsewhere is not kept here: they are closed once this returns, and their port can be
  // bound again at once.
  void refuse_on(const std::vector<int>& listeners);

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  // The next set, handed to the thread, which alone closes the copies it polls.
  std::vector<Listener> next_;
  bool changed_ = false;
  // Sets asked for and sets taken up by the thread (the copies before them closed).
  std::uint64_t asked_ = 0, applied_ = 0;
  std::condition_variable applied_changed_;
  Descriptor wake_;
  std::jthread thread_;
};

}  // namespace zelk::conn
