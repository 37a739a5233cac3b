#pragma once
// The real agent's home for the tests and benchmarks that start it themselves: its folders in a
// temporary one, a configuration with direct mode and the local API, and a known permanent password.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <sys/prctl.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>

#include "core/host_api.hpp"

namespace zelk::app::testing {

// How long a test waits for the agent it started to answer: long enough for a loaded 2-core machine.
// A wait also ends when the agent has ended (RunningAgent::running).
inline constexpr int kAgentAnswerMs = 90000;

struct AgentHome {
  QString dir;
  // The environment the agent runs in: HOME and XDG_RUNTIME_DIR inside `dir`, ZELK_CONFIG_DIR.
  QProcessEnvironment env;

  // The configuration folder: `configFolder` when given (an app in the same test then finds the agent there,
  // as on a desktop), else one inside `dir`.
  QString configDir;

  AgentHome(const QString& folder, const QString& computerName, const QString& configFolder = {})
      : dir(folder), env(QProcessEnvironment::systemEnvironment()), configDir(configFolder.isEmpty() ? folder + "/config" : configFolder) {
    for (const char* d : {"run", "home"}) QDir(dir).mkpath(QString::fromLatin1(d));
    QDir().mkpath(configDir);
    // The agent refuses a runtime folder that others may read.
    QFile::setPermissions(dir + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert("HOME", dir + "/home");
    env.insert("XDG_RUNTIME_DIR", dir + "/run");
    env.insert("ZELK_CONFIG_DIR", configDir);
    env.insert("COMPUTERNAME", computerName);
  }

  // Writes the configuration (no server, direct mode on `directPort`, the local API on `apiPort` with
  // `token`, then `extra`) and sets `password` through the agent `bin`. Empty, or what failed.
  QString setUp(const QString& bin, int directPort, int apiPort, const QString& token, const QString& password,
                const QJsonObject& extra = {}) const {
    QJsonObject config{{"server_url", ""},   {"direct_enabled", true}, {"direct_port", directPort},
                       {"api_port", apiPort}, {"api_token", token},     {"config_version", 2}};
    for (auto it = extra.begin(); it != extra.end(); ++it) config.insert(it.key(), it.value());
    QFile cfg(configDir + "/config.json");
    if (!cfg.open(QIODevice::WriteOnly)) return QStringLiteral("the configuration file");
    cfg.write(QJsonDocument(config).toJson(QJsonDocument::Compact));
    cfg.close();
    QProcess set;
    set.setProcessEnvironment(env);
    set.start(bin, {QStringLiteral("--set-password"), password});
    if (!set.waitForFinished(kAgentAnswerMs)) return QStringLiteral("--set-password did not finish");
    if (set.exitCode() != 0) return QStringLiteral("--set-password exited with %1").arg(set.exitCode());
    return {};
  }
};

// The agent started as a child of the test: killed and reaped when this goes, and with the test when the
// test itself dies, so no agent outlives its test.
struct RunningAgent {
  QProcess process;
  RunningAgent(const QString& bin, const QProcessEnvironment& env, const QStringList& arguments) {
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(bin, arguments);
  }
  ~RunningAgent() {
    process.kill();
    process.waitForFinished();
  }
  bool started() { return process.waitForStarted(); }
  bool running() const { return process.state() != QProcess::NotRunning; }
};

// The agent's status through its local API, waiting for the answer with `spin`; nothing when the agent
// did not answer.
inline std::optional<QJsonObject> agentStatus(HostApi& api, const std::function<bool(std::function<bool()>)>& spin) {
  std::optional<QJsonObject> out;
  bool done = false;
  api.status([&](HostApi::Json r) {
    out = r;
    done = true;
  });
  spin([&] { return done; });
  return out;
}

}  // namespace zelk::app::testing
