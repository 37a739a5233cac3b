#pragma once
// A QCoreApplication for the tests that need an event loop, and a loop that runs until a condition holds.
#include <functional>
#include <ostream>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace zelk::app::testing {

inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return *a;
}

// The limit is sized for a machine with several busy processes per core; the wait ends once `done` holds.
inline bool spinUntil(const std::function<bool()>& done, int ms = 30000) {
  app();
  QElapsedTimer t;
  t.start();
  // The loop runs once before the time counts: a thread that waited long for a core still hands on what
  // was queued before the wait began.
  for (bool first = true; !done(); first = false) {
    if (!first && t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

inline void spinFor(int ms) {
  spinUntil([] { return false; }, ms);
}

}  // namespace zelk::app::testing
