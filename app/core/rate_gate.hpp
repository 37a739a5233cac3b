#pragma once
// Hands on the latest of a stream of offers at most once per interval, on the owner's thread: a host
// that floods the app with something costs one delivery per interval, and the last offer always
// arrives (when the interval is over).
#include <functional>

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace zelk::app {

class LatestEvery : public QObject {
  Q_OBJECT
 public:
  explicit LatestEvery(int intervalMs, QObject* parent = nullptr);
  // Runs `fn` now when the last run is an interval ago, else when the interval is over, in place of
  // anything offered meanwhile.
  void offer(std::function<void()> fn);

 private:
  void run(std::function<void()> fn);

  int intervalMs_;
  QElapsedTimer last_;
  QTimer timer_;
  std::function<void()> waiting_;
};

}  // namespace zelk::app
