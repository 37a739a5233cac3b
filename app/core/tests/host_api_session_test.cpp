#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include "core/host_api.hpp"
#include "own_agent.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

using testing::app;
using testing::spinUntil;

// The real agent with a viewer of the app core connected directly: the client ends the session and
// the next status shows it gone.
TEST(HostApiSession, DisconnectEndsTheIncomingSession) {
  app();
  testing::OwnAgent agent;
  qputenv("LOCALAPPDATA", (agent.dir.path() + "/local").toUtf8());
  const QString agentError = agent.start(ZELK_HOST_BIN, {{"COMPUTERNAME", "APP-TEST-PC"}});
  ASSERT_TRUE(agentError.isEmpty()) << agentError.toStdString();
  const QTemporaryDir& dir = agent.dir;
  std::shared_ptr<HostApi> api = agent.api;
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
  agent.process.kill();
  agent.process.waitForFinished();
  for (const char* v : {"XDG_CONFIG_HOME", "LOCALAPPDATA"}) qunsetenv(v);
}

}  // namespace
}  // namespace zelk::app
