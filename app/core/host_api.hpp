#pragma once
// The desktop app's way to the host agent on the same computer: its local HTTP API, found through the
// discovery files the agent writes, and the programs that start, find and end it from outside.
#include <QJsonObject>
#include <QtGlobal>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "core/socket_table.hpp"

namespace zelk::app {

enum class HostProblem { none, notRunning, foreignHost };

// The time that the waiting loops of the host client and controller go by; tests put a clock in its
// place that jumps ahead instead of waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual qint64 nowMs() = 0;
  // Runs `f` on the event loop after `ms`.
  virtual void after(int ms, std::function<void()> f) = 0;

  static Clock& instance();
  static void setInstance(std::unique_ptr<Clock> c);  // none: the real clock
};

// Everything the app does to the agent's process from outside, behind one interface so the host
// controller's tests can stand in for the system.
class HostProcess {
 public:
  virtual ~HostProcess() = default;
  // `systemctl is-active ZelkRemote` says active or activating.
  virtual bool serviceRunning() = 0;
  // An agent this app may talk to listens: a socket of this user or of root listens on the local API's
  // port that a discovery file names.
  virtual bool hostProcessRunning() = 0;
  // Stops the processes of this user that hold such a listener, and no other: SIGTERM first, SIGKILL to
  // those still there after a grace. `done` runs later on the event loop, once they ended or the bounded
  // waits ran out.
  virtual void stopHosts(std::function<void()> done) = 0;
  // The agent executable, or the empty text when there is none.
  virtual QString hostExecutable() = 0;
  // Starts the executable detached, with no arguments.
  virtual bool startDetached(const QString& program) = 0;
  // Runs the executable elevated with one switch and gives its exit code; none when it could not run.
  virtual std::optional<int> runElevated(const QString& program, const QString& option) = 0;

  // The process-wide instance; tests put a double in its place.
  static HostProcess& instance();
  static void setInstance(std::unique_ptr<HostProcess> p);
};

// The Linux forms: systemctl, /proc, kill(2), QProcess::startDetached and pkexec, each with an argument list.
class SystemHostProcess : public HostProcess {
 public:
  // How long a stopped agent has to end after SIGTERM, and then after SIGKILL.
  static constexpr int kStopGraceMs = 5000;
  static constexpr int kKillWaitMs = 5000;

  bool serviceRunning() override;
  bool hostProcessRunning() override;
  void stopHosts(std::function<void()> done) override;
  QString hostExecutable() override;
  bool startDetached(const QString& program) override;
  std::optional<int> runElevated(const QString& program, const QString& option) override;

  // Where the agent executable is looked for, in order: beside the program in `programDir` (the running
  // program's folder when empty: where an install puts the agent, and where the build links it), then the
  // installed copy.
  static QStringList hostExecutablePlaces(const QString& programDir = {});
  // The first of `places` that is an executable file, or the empty text.
  static QString firstExecutable(const QStringList& places);

  // Stops the processes of this user that hold a listener of this user's on 127.0.0.1 at one of `ports`,
  // as `stopHosts` does.
  static void stopListenerHolders(const QList<quint16>& ports, std::function<void()> done);
};

// One network adapter of this computer as /sys/class/net describes it, for the wake readiness check.
struct WakeCard {
  QString name;
  QString description;          // the device path and the driver's name: says USB, Bluetooth, virtual
  bool physical = false;        // a device backs it, rather than software
  bool wakeupDisabled = false;  // the device's power/wakeup says the system will not let it wake the computer
};
// The adapters listed in `classNet`; none when the folder cannot be listed.
std::optional<QList<WakeCard>> readWakeCards(const QString& classNet = QStringLiteral("/sys/class/net"));
// Whether a magic packet can wake this computer: a physical adapter that is not USB, NDIS, Bluetooth or
// virtual and that may wake the system has magic-packet waking on. `ethtool` gives an adapter's report,
// or none when it could not be run. None when no verdict is possible (an adapter that could not be asked
// and none found ready).
using EthtoolReport = std::function<std::optional<QString>(const QString& adapter)>;
std::optional<bool> wolReadyFrom(const QList<WakeCard>& cards, const EthtoolReport& ethtool);

// How the last attempt to start the agent went, so that a failed start can say why.
struct StartAttempt {
  enum Outcome {
    none,            // no attempt yet
    serviceRuns,     // nothing started: the service runs its own agent
    alreadyRunning,  // nothing started: an agent of this user or root listens
    notFound,        // no agent executable in any of its places
    notStarted,      // the executable could not be started
    started,
  } outcome = none;
  QString program;
};

class HostApi : public std::enable_shared_from_this<HostApi> {
 public:
  using Json = std::optional<QJsonObject>;
  using JsonCallback = std::function<void(Json)>;
  using Found = std::function<void(std::shared_ptr<HostApi>)>;

  static constexpr int kDefaultPort = 21119;
  static constexpr int kStatusTimeoutMs = 2000;
  static constexpr int kPostTimeoutMs = 5000;

  HostApi(int port, QString token) : port_(port), token_(std::move(token)) {}

  int port() const { return port_; }
  const QString& token() const { return token_; }
  const QString& lastError() const { return lastError_; }

  // Callbacks run later on the calling thread's event loop, never inside the call.
  void status(JsonCallback done);
  void regenerateTempPassword(std::function<void(std::optional<QString>)> done);
  // None removes the permanent password.
  void setPassword(const std::optional<QString>& password, JsonCallback done);
  void setConfig(const QJsonObject& fields, JsonCallback done);
  void disconnect(JsonCallback done);
  void requestServiceUpdate(JsonCallback done);
  void _post(const QString& path, const QJsonObject& body, JsonCallback done);

  static void discover(Found done);
  // The local API's port and token as a discovery file (panel.json, config.json) gives them; nothing,
  // with the reason in `error`, when the file is not a JSON object or its port cannot be one.
  struct Endpoint {
    int port = kDefaultPort;
    QString token;
  };
  static std::optional<Endpoint> endpointFromFile(const QByteArray& content, QString* error);
  static QStringList _configPaths();
  static HostProblem lastProblem;

  // The local API's ports that the discovery files name, in their order, each once.
  static QList<int> discoveryPorts();
  // Who listens on 127.0.0.1:`port`, for finding and stopping this user's agent. Whom a request reaches
  // is checked on that request's own connection.
  static ApiListener apiListener(int port);
  // The log file of the user-mode agent, in its configuration folder.
  static QString agentLogPath();
  static StartAttempt lastStart;

  static bool serviceRunning() { return HostProcess::instance().serviceRunning(); }
  static bool hostProcessRunning() { return HostProcess::instance().hostProcessRunning(); }
  // `done` gets true when the start is done: the service runs, or an agent answers on the local API
  // within `waitMs` (the one already running, unless `force`, else the one started).
  static void startLocalHost(bool force, std::function<void(bool)> done, int waitMs = 10000);
  static void waitReady(Found done, int timeoutMs = 10000);
  static void restartLocalHost(Found done);
  static bool installService() { return _runElevated(QStringLiteral("--install-service")); }
  static bool enableWol() { return _runElevated(QStringLiteral("--enable-wol")); }
  static bool _runElevated(const QString& option);
  // Reads the adapters and asks ethtool about each candidate; blocks for those short runs.
  static std::optional<bool> wolReady();
  // The same check on a thread of its own; `done` runs later on the calling thread's event loop.
  static void wolReady(std::function<void(std::optional<bool>)> done);

 private:
  int port_;
  QString token_;
  QString lastError_;
};

}  // namespace zelk::app
