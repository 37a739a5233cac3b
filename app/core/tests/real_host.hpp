#pragma once
// The real agent (ZELK_HOST_BIN) started by the tests in a temporary home.
#include <map>
#include <memory>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/host_api.hpp"
#include "qt_app.hpp"

namespace zelk::app::testing {

// How long a test waits for an agent it started to answer: an agent that starts in a second on an idle
// machine may take many on a loaded 2-core one. One that ends stops the wait at once.
constexpr int kAgentReadyMs = 90000;

// Waits until the agent `process` answers on its local API, found through the files it writes. Nothing
// when the agent ended first or did not answer in time.
inline std::shared_ptr<HostApi> waitForAgent(const QProcess& process, int ms = kAgentReadyMs) {
  // Shared with the discovery's callback, which may still come after a failed wait has returned.
  struct Found {
    bool done = false;
    std::shared_ptr<HostApi> api;
  };
  auto found = std::make_shared<Found>();
  HostApi::waitReady([found](std::shared_ptr<HostApi> a) {
    found->api = std::move(a);
    found->done = true;
  }, ms);
  spinUntil([&] { return found->done || process.state() == QProcess::NotRunning; }, ms + 5000);
  EXPECT_NE(process.state(), QProcess::NotRunning) << "the agent ended with " << process.exitCode();
  return found->api;
}

// The agent's environment with its home at `home`. Its one-instance lock lives in the runtime folder
// made here: other tests' agents of the same user must not hold it.
inline QProcessEnvironment agentEnvironment(const QString& home) {
  QDir().mkpath(home + "/run");
  QFile::setPermissions(home + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  env.insert("XDG_RUNTIME_DIR", home + "/run");
  return env;
}

// The agent serving the direct mode on 127.0.0.1:21118 and its local API on 21119 with the token "tok",
// its folders in a temporary folder of its own, found by the app through XDG_CONFIG_HOME. The ports are
// fixed: only for tests that run in a network namespace of their own.
class DirectHost {
 public:
  ~DirectHost() { qunsetenv("XDG_CONFIG_HOME"); }

  // The temporary folder; usable before start.
  QString path() const { return dir_.path(); }

  // Starts the agent with `env` on top of the system's environment, waits for its API and gives it
  // `password`. Call it through ASSERT_NO_FATAL_FAILURE.
  void start(const QString& password, const std::map<QString, QString>& env = {}) {
    app();
    ASSERT_TRUE(dir_.isValid());
    QDir().mkpath(path() + "/config/ZelkRemote");
    QFile cfg(path() + "/config/ZelkRemote/config.json");
    ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
    cfg.write(R"({"server_url":"","direct_enabled":true,"direct_port":21118,"api_port":21119,"api_token":"tok","config_version":2})");
    cfg.close();
    qputenv("XDG_CONFIG_HOME", (path() + "/config").toUtf8());
    qunsetenv("APPDATA");
    qunsetenv("ZELK_CONFIG_DIR");

    QProcessEnvironment penv = agentEnvironment(path());
    for (const auto& [name, value] : env) penv.insert(name, value);
    process_.setProcessEnvironment(penv);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(ZELK_HOST_BIN, {});
    ASSERT_TRUE(process_.waitForStarted());

    api = waitForAgent(process_);
    ASSERT_NE(api, nullptr);
    bool answered = false, set = false;
    api->setPassword(password, [&](HostApi::Json r) {
      set = r && r->value("ok").toBool();
      answered = true;
    });
    ASSERT_TRUE(spinUntil([&] { return answered; }));
    ASSERT_TRUE(set) << "the agent did not take the password";
  }

  std::shared_ptr<HostApi> api;

 private:
  QTemporaryDir dir_;
  QProcess process_;  // killed and reaped by its destructor on every path
};

}  // namespace zelk::app::testing
