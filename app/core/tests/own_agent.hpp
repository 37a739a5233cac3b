#pragma once
// The real agent for the core tests that reach it the way the app does: a temporary home whose
// configuration (direct mode on 21118, the local API on 21119 with the token "tok") sits under
// XDG_CONFIG_HOME/ZelkRemote, and the API found through HostApi::waitReady.
#include <memory>
#include <utility>

#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include "core/host_api.hpp"
#include "qt_app.hpp"

namespace zelk::app::testing {

struct OwnAgent {
  QTemporaryDir dir;
  QProcess process;  // killed and reaped by its destructor on every path
  std::shared_ptr<HostApi> api;

  // Writes the home, points this process's XDG_CONFIG_HOME at it, starts `bin` with `env` over the
  // home's HOME and XDG_RUNTIME_DIR, and waits for its API. Empty, or what failed.
  QString start(const QString& bin, const QList<std::pair<QString, QString>>& env = {}) {
    if (!dir.isValid()) return QStringLiteral("the temporary folder");
    QDir().mkpath(dir.path() + "/config/ZelkRemote");
    QDir().mkpath(dir.path() + "/run");
    QFile::setPermissions(dir.path() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile cfg(dir.path() + "/config/ZelkRemote/config.json");
    if (!cfg.open(QIODevice::WriteOnly)) return QStringLiteral("the configuration file");
    cfg.write(R"({"server_url":"","direct_enabled":true,"direct_port":21118,"api_port":21119,"api_token":"tok","config_version":2})");
    cfg.close();
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    qunsetenv("APPDATA");
    qunsetenv("ZELK_CONFIG_DIR");

    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("HOME", dir.path());
    e.insert("XDG_RUNTIME_DIR", dir.path() + "/run");
    for (const auto& [name, value] : env) e.insert(name, value);
    process.setProcessEnvironment(e);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(bin, {});
    if (!process.waitForStarted()) return QStringLiteral("the agent did not start");

    bool found = false;
    HostApi::waitReady([&](std::shared_ptr<HostApi> a) {
      api = std::move(a);
      found = true;
    });
    if (!spinUntil([&] { return found; }, 15000)) return QStringLiteral("no answer from the agent's API");
    if (!api) return QStringLiteral("the agent's API was not found");
    return {};
  }
};

}  // namespace zelk::app::testing
