#pragma once
// Runs a blocking call (an elevated command that waits for the administrator prompt) off the UI thread
// and hands its result back to the UI thread's event loop.
#include <QCoreApplication>
#include <QMetaObject>
#include <functional>
#include <thread>

namespace zelk::app {

inline void runInBackground(std::function<bool()> work, std::function<void(bool)> done) {
  std::thread([work = std::move(work), done = std::move(done)]() mutable {
    const bool result = work();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done = std::move(done), result] { done(result); }, Qt::QueuedConnection);
  }).detach();
}

}  // namespace zelk::app
