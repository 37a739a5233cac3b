#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "core/host_api.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

using testing::app;
using testing::spinUntil;

// The real agent with a viewer of the app core connected directly: the client ends the session and
// the next status shows it gone.
TEST(HostApiSession, DisconnectEndsTheIncomingSession) {
  app();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QDir().mkpath(dir.path() + "/config/ZelkRemote");
  QDir().mkpath(dir.path() + "/run");
  QFile::setPermissions(dir.path() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QFile cfg(dir.path() + "/config/ZelkRemote/config.json");
  ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
  cfg.write(R"({"server_url":"","direct_enabled":true,"direct_port":21118,"api_port":21119,"api_token":"tok","config_version":2})");
  cfg.close();
  qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
  qputenv("LOCALAPPDATA", (dir.path() + "/local").toUtf8());
  qunsetenv("APPDATA");
  qunsetenv("ZELK_CONFIG_DIR");

  QProcess host;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", dir.path());
  env.insert("XDG_RUNTIME_DIR", dir.path() + "/run");
  env.insert("COMPUTERNAME", "APP-TEST-PC");
  host.setProcessEnvironment(env);
  host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  host.start(ZELK_HOST_BIN, {});
  ASSERT_TRUE(host.waitForStarted());

  std::shared_ptr<HostApi> api;
  bool found = false;
  HostApi::waitReady([&](std::shared_ptr<HostApi> a) {
    api = std::move(a);
    found = true;
  });
  ASSERT_TRUE(spinUntil([&] { return found; }, 15000));
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->token(), "tok");
  bool done = false;
  api->setPassword(QString("uzun-parola-1"), [&](HostApi::Json r) {
    EXPECT_TRUE(r && r->value("ok").toBool());
    done = true;
  });
  ASSERT_TRUE(spinUntil([&] { return done; }));

  auto session = [&] {
    QJsonValue s;
    bool answered = false;
    api->status([&](HostApi::Json r) {
      if (r) s = r->value("session");
      answered = true;
    });
    EXPECT_TRUE(spinUntil([&] { return answered; }));
    return s;
  };
  QProcess viewer;
  QProcessEnvironment venv = QProcessEnvironment::systemEnvironment();
  venv.insert("LOCALAPPDATA", dir.path() + "/viewer");
  venv.insert("ZELK_TEST_MODE", "1");
  viewer.setProcessEnvironment(venv);
  viewer.start(ZELK_CLI_VIEWER, {"--direct", "127.0.0.1:21118", "--password", "uzun-parola-1"});
  ASSERT_TRUE(viewer.waitForStarted());
  EXPECT_TRUE(spinUntil([&] { return session().toObject().value("authenticated").toBool(); }, 30000));

  done = false;
  api->disconnect([&](HostApi::Json r) {
    EXPECT_TRUE(r && r->value("ok").toBool());
    done = true;
  });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_TRUE(spinUntil([&] { return session().isNull(); }, 10000));

  viewer.kill();
  viewer.waitForFinished();
  host.kill();
  host.waitForFinished();
  for (const char* v : {"XDG_CONFIG_HOME", "LOCALAPPDATA"}) qunsetenv(v);
}

}  // namespace
}  // namespace zelk::app
