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

namespace zelk::app::testing {

struct AgentHome {
  QString dir;
  // The environment the agent runs in: HOME, XDG_RUNTIME_DIR and ZELK_CONFIG_DIR inside `dir`.
  QProcessEnvironment env;

  AgentHome(const QString& folder, const QString& computerName) : dir(folder), env(QProcessEnvironment::systemEnvironment()) {
    for (const char* d : {"config", "run", "home"}) QDir(dir).mkpath(QString::fromLatin1(d));
    // The agent refuses a runtime folder that others may read.
    QFile::setPermissions(dir + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert("HOME", dir + "/home");
    env.insert("XDG_RUNTIME_DIR", dir + "/run");
    env.insert("ZELK_CONFIG_DIR", dir + "/config");
    env.insert("COMPUTERNAME", computerName);
  }

  // Writes the configuration (no server, direct mode on `directPort`, the local API on `apiPort` with
  // `token`, then `extra`) and sets `password` through the agent `bin`. Empty, or what failed.
  QString setUp(const QString& bin, int directPort, int apiPort, const QString& token, const QString& password,
                const QJsonObject& extra = {}) const {
    QJsonObject config{{"server_url", ""},   {"direct_enabled", true}, {"direct_port", directPort},
                       {"api_port", apiPort}, {"api_token", token},     {"config_version", 2}};
    for (auto it = extra.begin(); it != extra.end(); ++it) config.insert(it.key(), it.value());
    QFile cfg(dir + "/config/config.json");
    if (!cfg.open(QIODevice::WriteOnly)) return QStringLiteral("the configuration file");
    cfg.write(QJsonDocument(config).toJson(QJsonDocument::Compact));
    cfg.close();
    QProcess set;
    set.setProcessEnvironment(env);
    set.start(bin, {QStringLiteral("--set-password"), password});
    if (!set.waitForFinished(10000)) return QStringLiteral("--set-password did not finish");
    if (set.exitCode() != 0) return QStringLiteral("--set-password exited with %1").arg(set.exitCode());
    return {};
  }
};

}  // namespace zelk::app::testing
