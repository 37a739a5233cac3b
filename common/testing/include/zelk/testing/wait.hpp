#pragma once
// Tests only: waiting for something another thread or process brings about.
#include <chrono>
#include <thread>

namespace zelk::testing {

// Polls `pred` every few milliseconds until it holds or `limit` has passed; a last look at the end.
template <class Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace zelk::testing
