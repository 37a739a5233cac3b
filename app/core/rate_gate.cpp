#include "core/rate_gate.hpp"

namespace zelk::app {

LatestEvery::LatestEvery(int intervalMs, QObject* parent) : QObject(parent), intervalMs_(intervalMs) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (auto fn = std::exchange(waiting_, nullptr)) run(std::move(fn));
  });
}

void LatestEvery::offer(std::function<void()> fn) {
  if (!last_.isValid() || last_.elapsed() >= intervalMs_) {
    run(std::move(fn));
    return;
  }
  waiting_ = std::move(fn);
  if (!timer_.isActive()) timer_.start(static_cast<int>(intervalMs_ - last_.elapsed()));
}

void LatestEvery::run(std::function<void()> fn) {
  last_.start();
  fn();
}

}  // namespace zelk::app
