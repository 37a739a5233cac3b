#include <gtest/gtest.h>

#include <QProcess>

#include "core/host_api.hpp"
#include "real_host.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

using testing::DirectHost;
using testing::spinUntil;

// The real agent with a viewer of the app core connected directly: the client ends the session and
// the next status shows it gone.
TEST(HostApiSession, DisconnectEndsTheIncomingSession) {
  DirectHost host;
  qputenv("LOCALAPPDATA", (host.path() + "/local").toUtf8());
  ASSERT_NO_FATAL_FAILURE(host.start("uzun-parola-1", {{"COMPUTERNAME", "APP-TEST-PC"}}));
  const std::shared_ptr<HostApi>& api = host.api;
  EXPECT_EQ(api->token(), "tok");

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
  venv.insert("LOCALAPPDATA", host.path() + "/viewer");
  venv.insert("ZELK_TEST_MODE", "1");
  viewer.setProcessEnvironment(venv);
  viewer.start(ZELK_CLI_VIEWER, {"--direct", "127.0.0.1:21118", "--password", "uzun-parola-1"});
  ASSERT_TRUE(viewer.waitForStarted());
  EXPECT_TRUE(spinUntil([&] { return session().toObject().value("authenticated").toBool(); }, 30000));

  bool done = false;
  api->disconnect([&](HostApi::Json r) {
    EXPECT_TRUE(r && r->value("ok").toBool());
    done = true;
  });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_TRUE(spinUntil([&] { return session().isNull(); }, 10000));

  viewer.kill();
  viewer.waitForFinished();
  qunsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace zelk::app
