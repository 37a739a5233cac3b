#pragma once
#include <functional>

#include <QString>

namespace zelk::app {

// Keeps connected sessions alive in the background where a platform demands a visible notice for it;
// nothing to do on this platform, so both complete at once.
struct SessionKeepAlive {
  static void start(const QString&, const QString&, std::function<void()> done = {}) {
    if (done) done();
  }
  static void stop(std::function<void()> done = {}) {
    if (done) done();
  }
};

}  // namespace zelk::app
