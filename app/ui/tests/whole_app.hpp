#pragma once
// What the whole-app tests share: the app-wide objects as start-up makes them, the real agent in direct
// mode beside them, and the ways they wait for and drive the screens.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/address_book.hpp"
#include "core/host_api.hpp"
#include "core/host_controller.hpp"
#include "core/open_sessions.hpp"
#include "core/settings.hpp"
#include "core/thumbs.hpp"
#include "ui/home/home_nav.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/tests/agent_home.hpp"
#include "ui/tests/ui_test_support.hpp"

namespace zelk::app::testing::whole {

// Lays out a whole-app test's temporary home in `tmp` and points the app at it: the agent's configuration
// folder inside the app's (the app and the agent share the user's configuration folder, as on a real
// desktop), a private runtime folder, the downloads. Returns the folder.
inline QString setUpHome(const QTemporaryDir& tmp) {
  const QString dir = tmp.path();
  for (const char* d : {"xdg/ZelkRemote", "run", "downloads", "home", "local"}) QDir(dir).mkpath(d);
  QFile::setPermissions(dir + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  qputenv("XDG_CONFIG_HOME", (dir + "/xdg").toUtf8());
  qputenv("LOCALAPPDATA", (dir + "/local").toUtf8());
  return dir;
}

// Runs the event loop until `done` holds or `ms` have passed; closed overlays and replaced screens go
// with deleteLater, which needs this outside an event loop.
inline bool spinUntil(const std::function<bool()>& done, int ms = 30000) {
  return testing::spin([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return done();
  }, ms);
}

// Clicks the shown control of that name, once it shows (a widget added to a shown layout shows once idle).
inline ::testing::AssertionResult press(QWidget* root, const QString& name) {
  QWidget* w = nullptr;
  if (!spinUntil([&] { return (w = live(root, name)) != nullptr; }, 20000))
    return ::testing::AssertionFailure() << "no shown " << name.toStdString();
  click(w);
  return ::testing::AssertionSuccess();
}

// The app-wide objects as start-up makes them, over the home the test set up: a host controller that
// polls (it finds the agent through the agent's own configuration file), secrets in memory.
struct Globals {
  std::unique_ptr<AppSettings> settings = AppSettings::load();
  MemorySecretStore secrets;
  std::unique_ptr<AddressBook> book = std::make_unique<AddressBook>(settings->store(), secrets);
  std::unique_ptr<ThumbStore> thumbs = ThumbStore::load();
  OpenSessions sessions;
  HostController hostCtl{true};
  HomeNav nav;
  AppContext ctx{*settings, *book, *thumbs, sessions, hostCtl, nav};
};

// The real agent in `dir`, sharing the app's configuration folder `configDir` as on a desktop: direct
// mode on `directPort`, its local API on `apiPort` with `token`, the permanent `password`.
struct DirectAgent {
  AgentHome home;
  std::unique_ptr<RunningAgent> process;
  std::shared_ptr<HostApi> api;

  DirectAgent(const QString& dir, const QString& computerName, const QString& configDir)
      : home(dir, computerName, configDir) {
    home.env.remove("QT_QPA_PLATFORM");
  }
  // Empty once the agent answers with no session, else what went wrong.
  QString start(int directPort, int apiPort, const QString& token, const QString& password) {
    if (QString e = home.setUp(ZELK_HOST_BIN, directPort, apiPort, token, password); !e.isEmpty()) return e;
    process = std::make_unique<RunningAgent>(ZELK_HOST_BIN, home.env,
                                             QStringList{"--user-downloads", home.dir + "/downloads"});
    if (!process->started()) return QStringLiteral("the agent did not start");
    api = std::make_shared<HostApi>(apiPort, token);
    if (!spinUntil([&] { return !process->running() || inSession() == false; }, kAgentAnswerMs) ||
        !process->running())
      return QStringLiteral("the agent's API did not answer");
    return {};
  }
  // Whether the agent holds a session, as its status says; nothing when it did not answer.
  std::optional<bool> inSession() {
    const auto s = status();
    if (!s) return std::nullopt;
    return s->value(QStringLiteral("session")).isObject();
  }
  std::optional<QJsonObject> status() {
    return agentStatus(*api, [](auto done) { return spinUntil(done, 20000); });
  }
};

}  // namespace zelk::app::testing::whole
