#pragma once
// The observable state of this computer's host agent as the screens show it, polled every 2 s, and
// the long operations that start, restart or wait for it.
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "core/host_api.hpp"
#include "core/start_failure.hpp"

namespace zelk::app {

enum class HostPhase { unknown, starting, running, stopped, foreign, failed };

QString phaseName(HostPhase p);

class HostController : public QObject {
  Q_OBJECT
 public:
  static constexpr int kPollMs = 2000;
  static constexpr int kStartWaitMs = 12000;
  static constexpr int kServiceWaitMs = 45000;

  // `poll`: refresh at once and every 2 s; off in test mode.
  explicit HostController(bool poll, QObject* parent = nullptr);
  // The global `hostCtl`, made at first use, polling unless the app runs in test mode.
  static HostController& instance();

  std::shared_ptr<HostApi> api;
  std::optional<QJsonObject> status;
  HostPhase phase = HostPhase::unknown;
  bool busy = false;
  // Why the last start or restart ended without an answer; none after one that answered.
  std::optional<StartFailure> startFailure;

  bool online() const;
  // Whether the agent has a signalling server address; true until its status says it has none.
  bool serverSet() const;
  QString tempPassword() const;
  std::optional<QString> id() const;
  static QString logPath();

  // Each calls `done` (when given) once at its end, later on the event loop.
  void refresh(std::function<void()> done = {});
  void start(std::function<void(bool)> done = {});
  void restart(std::function<void(bool)> done = {});
  void waitForService(std::function<void(bool)> done = {});

 signals:
  void changed();

 private:
  bool begin(const std::function<void(bool)>& done);
  void finishWithStatus(const QString& line, std::function<void(bool)> done);
  void serviceStep(qint64 deadline, std::function<void(bool)> done);
  void endServiceWait(bool ok, std::function<void(bool)> done);
  // An answer can come after the controller is gone (its window closed mid-request); it is dropped then,
  // with the caller's callback, which belonged to the same owner.
  template <class F>
  auto whileAlive(F f) {
    return [self = QPointer<HostController>(this), f = std::move(f)](auto&&... args) {
      if (self) f(std::forward<decltype(args)>(args)...);
    };
  }

  QTimer* timer_ = nullptr;
};

}  // namespace zelk::app
