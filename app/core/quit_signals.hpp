#pragma once
// SIGTERM (a logout, `kill`) and SIGINT (Ctrl+C in the terminal that started the app) end the app's
// event loop as its Quit does, so that the open sessions say goodbye to their hosts on the way out;
// with the default actions the process died on the spot and every host waited for its ping limit.
#include <QObject>

class QSocketNotifier;

namespace zelk::app {

class QuitOnSignals : public QObject {
 public:
  // One at a time per process; the signals' default actions come back when it goes. A second signal of
  // the same kind takes its default action at once (an app that does not end is ended).
  explicit QuitOnSignals(QObject* parent = nullptr);
  ~QuitOnSignals() override;
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace zelk::app
