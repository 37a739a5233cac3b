#pragma once
// The real host agent for the screen tests: a temporary home, the fake signalling server that gives the
// agent its ID, and the system's process side with the agents started as children of the test (found
// and stopped, as the app does, through the listener they hold).
#include <signal.h>
#include <sys/prctl.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "core/host_api.hpp"
#include "core/host_controller.hpp"
#include "ui/tests/ui_test_support.hpp"

namespace zelk::app::testing {

class OwnHostProcess : public SystemHostProcess {
 public:
  explicit OwnHostProcess(QList<qint64>* pids) : pids_(pids) {}
  // No system service in a test, whatever the machine runs.
  bool serviceRunning() override { return false; }
  QString hostExecutable() override { return QStringLiteral(ZELK_HOST_BIN); }
  // A child of the test that dies with it, so that no agent outlives a crashed test.
  bool startDetached(const QString& program) override {
    auto* p = new QProcess;
    p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(qEnvironmentVariable("HOME") + QStringLiteral("/host.log"), QIODevice::Append);
    p->start(program, {});
    if (!p->waitForStarted()) {
      delete p;
      return false;
    }
    pids_->append(p->processId());
    return true;
  }
  // No administrator prompt in a test: as if it was refused.
  std::optional<int> runElevated(const QString&, const QString&) override { return std::nullopt; }

 private:
  QList<qint64>* pids_;
};

class HostWorld {
 public:
  static constexpr const char* kToken = "panelTestToken0123456789";
  static constexpr const char* kId = "123456789";
  static constexpr int kDirectPort = 21118;

  // Prepares the home and the agent's configuration and starts the signalling server; the agent itself
  // is started by `startHost` or by the screen under test.
  bool init() {
    if (!dir_.isValid()) return false;
    const QString home = dir_.path();
    // The world's variables go with it, so the tests after it in the same program see the ones they had.
    for (const char* v : kVariables) saved_.append({v, qgetenv(v), qEnvironmentVariableIsSet(v)});
    QDir().mkpath(home + "/config/ZelkRemote");
    QDir().mkpath(home + "/run");
    QFile::setPermissions(home + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
    qputenv("XDG_RUNTIME_DIR", (home + "/run").toUtf8());
    qputenv("LOCALAPPDATA", (home + "/local").toUtf8());
    qputenv("COMPUTERNAME", "PANEL-TEST-PC");
    qunsetenv("APPDATA");
    qunsetenv("ZELK_CONFIG_DIR");

    server_.setProgram("node");
    server_.setArguments({qEnvironmentVariable("ZELK_SOURCE_DIR") +
                              "/tests/fixtures/fake-signal-server/server.js",
                          "--host", "127.0.0.1", "--id", kId, "--ice", "[]"});
    server_.setProcessChannelMode(QProcess::SeparateChannels);
    server_.start();
    if (!server_.waitForStarted()) return false;
    int port = 0;
    if (!spin([&] {
          while (server_.canReadLine()) {
            const QJsonObject ev = QJsonDocument::fromJson(server_.readLine()).object();
            if (ev.value("ev").toString() == "ready") port = ev.value("port").toInt();
          }
          return port != 0 || server_.state() == QProcess::NotRunning;
        }, 90000) ||
        port == 0)
      return false;
    serverUrl = QStringLiteral("ws://127.0.0.1:%1/ws").arg(port);

    QFile cfg(home + "/config/ZelkRemote/config.json");
    if (!cfg.open(QIODevice::WriteOnly)) return false;
    cfg.write(QJsonDocument(QJsonObject{{"server_url", serverUrl},
                                        {"direct_enabled", true},
                                        {"direct_port", kDirectPort},
                                        {"api_port", 21119},
                                        {"api_token", kToken},
                                        {"config_version", 2}})
                  .toJson(QJsonDocument::Compact));
    cfg.close();
    HostProcess::setInstance(std::make_unique<OwnHostProcess>(&pids_));
    return true;
  }

  ~HostWorld() {
    for (qint64 pid : pids_) ::kill(static_cast<pid_t>(pid), SIGKILL);
    server_.kill();
    server_.waitForFinished();
    HostProcess::setInstance(nullptr);
    for (const auto& [name, value, set] : saved_) {
      if (set)
        qputenv(name, value);
      else
        qunsetenv(name);
    }
  }

  bool hostRunning() { return HostProcess::instance().hostProcessRunning(); }
  // Puts the world's own process side back after a test that used another.
  void restoreProcess() { HostProcess::setInstance(std::make_unique<OwnHostProcess>(&pids_)); }
  bool startHost() { return HostProcess::instance().startDetached(ZELK_HOST_BIN); }

  // The agent's status document read through its local API, as the test's own check.
  std::optional<QJsonObject> status() {
    if (!api_) api_ = std::make_shared<HostApi>(21119, kToken);
    std::optional<QJsonObject> out;
    bool answered = false;
    api_->status([&](HostApi::Json s) {
      out = s;
      answered = true;
    });
    spin([&] { return answered; });
    return out;
  }
  bool statusUntil(const std::function<bool(const QJsonObject&)>& holds, int ms = 30000) {
    return spin([&] {
      const auto s = status();
      return s && holds(*s);
    }, ms);
  }

  // Refreshes `ctl` (a test's controller, which does not poll) until `holds`; a view on it rebuilds on
  // every refresh that changed something.
  static bool refreshUntil(HostController& ctl, const std::function<bool()>& holds, int ms = 30000) {
    return spin([&] {
      bool done = false;
      ctl.refresh([&] { done = true; });
      spin([&] { return done; });
      if (holds()) return true;
      spinFor(100);
      return false;
    }, ms);
  }

  QString home() const { return dir_.path(); }
  QString serverUrl;

 private:
  static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "LOCALAPPDATA",
                                               "COMPUTERNAME", "APPDATA", "ZELK_CONFIG_DIR"};
  struct Saved {
    const char* name;
    QByteArray value;
    bool set;
  };
  QList<Saved> saved_;
  QTemporaryDir dir_;
  QProcess server_;
  QList<qint64> pids_;
  std::shared_ptr<HostApi> api_;
};

}  // namespace zelk::app::testing
