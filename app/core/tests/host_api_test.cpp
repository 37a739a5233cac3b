#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTcpServer>

#include <map>
#include <string_view>

#include "core/applog.hpp"
#include "core/host_api.hpp"
#include "fake_api.hpp"
#include "qt_app.hpp"
#include "real_host.hpp"

namespace zelk::app {
namespace {

using testing::spinUntil;
using testing::FakeApi;

class Discovery : public testing::AppFolders {
 protected:
  static QByteArray file(quint16 port, const char* token) {
    return "{\"api_port\":" + QByteArray::number(port) + ",\"api_token\":\"" + token + "\",\"service\":true}";
  }
  std::shared_ptr<HostApi> discover() {
    bool done = false;
    std::shared_ptr<HostApi> found;
    HostApi::discover([&](std::shared_ptr<HostApi> a) {
      found = std::move(a);
      done = true;
    });
    EXPECT_FALSE(done) << "the answer comes later, never inside the call";
    EXPECT_TRUE(spinUntil([&] { return done; }));
    return found;
  }
};

TEST_F(Discovery, PathsFollowTheAgentsFolders) {
  EXPECT_EQ(HostApi::_configPaths(), (QStringList{panel(), config()}));
  // Without the Windows names the app looks where the agent writes on Linux.
  qunsetenv("LOCALAPPDATA");
  qunsetenv("APPDATA");
  qputenv("XDG_DATA_HOME", "/d");
  qputenv("XDG_CONFIG_HOME", "/c");
  qunsetenv("ZELK_CONFIG_DIR");
  EXPECT_EQ(HostApi::_configPaths(), (QStringList{"/d/ZelkRemote/panel.json", "/c/ZelkRemote/config.json"}));
  qputenv("ZELK_CONFIG_DIR", "/own");
  EXPECT_EQ(HostApi::_configPaths()[1], "/own/config.json");
  qunsetenv("ZELK_CONFIG_DIR");
  qunsetenv("XDG_DATA_HOME");
  qunsetenv("XDG_CONFIG_HOME");
}

TEST_F(Discovery, NoFileIsNotRunningWithoutALogLine) {
  HostApi::lastProblem = HostProblem::foreignHost;
  EXPECT_EQ(discover(), nullptr);
  EXPECT_EQ(HostApi::lastProblem, HostProblem::notRunning);
  EXPECT_EQ(log(), "");
}

TEST_F(Discovery, ForeignPanelHostThenConfigHost) {
  FakeApi foreign(401, "");
  FakeApi own(200, "{\"id\":\"123\"}");
  write(panel(), file(foreign.port(), "panel-token"));
  write(config(), file(own.port(), "config-token"));
  auto api = discover();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->port(), own.port());
  EXPECT_EQ(api->token(), "config-token");
  EXPECT_EQ(HostApi::lastProblem, HostProblem::none);
  EXPECT_EQ(foreign.tokens, QList<QByteArray>{"panel-token"});
  EXPECT_EQ(own.tokens, QList<QByteArray>{"config-token"});
  EXPECT_TRUE(log().contains("discover: " + panel() + " okundu, port " + QString::number(foreign.port()) +
                             ", durum yanıtı yok (HTTP 401)"));
  EXPECT_FALSE(log().contains("config-token")) << "the token is never logged";
}

TEST_F(Discovery, AnAnswerEndsTheSearch) {
  FakeApi own(200, "{}");
  write(panel(), file(own.port(), "t"));
  write(config(), "not json");
  ASSERT_NE(discover(), nullptr);
  EXPECT_EQ(log(), "") << "the second file is not read";
}

TEST_F(Discovery, OutcomesWithoutAnAnswer) {
  FakeApi foreign(401, "");
  FakeApi broken(500, "{}");
  FakeApi notAnObject(200, "[1]");
  struct Case {
    const char* name;
    QByteArray panel, config;
    HostProblem outcome;
    const char* logged;
  };
  const Case cases[] = {
      {"foreign panel, no config", file(foreign.port(), "x"), "", HostProblem::foreignHost, "(HTTP 401)"},
      {"foreign stays over a later failure", file(foreign.port(), "x"), file(broken.port(), "y"),
       HostProblem::foreignHost, "(HTTP 500)"},
      {"server error", "", file(broken.port(), "y"), HostProblem::notRunning, "(HTTP 500)"},
      {"not an object", "", file(notAnObject.port(), "y"), HostProblem::notRunning, "(JSON nesnesi değil)"},
      {"unreadable file", "{\"api_port\":", "", HostProblem::notRunning, " hata: "},
      {"port out of range", "{\"api_port\":70000}", "", HostProblem::notRunning, " hata: api_port geçersiz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(panel());
    QFile::remove(config());
    // A look without the files: what each case's files give is then a change, which is logged.
    EXPECT_EQ(discover(), nullptr);
    QFile::remove(dir_.path() + "/local/ZelkRemote/app.log");
    AppLog::resetForTests();
    if (!c.panel.isEmpty()) write(panel(), c.panel);
    if (!c.config.isEmpty()) write(config(), c.config);
    EXPECT_EQ(discover(), nullptr);
    EXPECT_EQ(HostApi::lastProblem, c.outcome);
    EXPECT_TRUE(log().contains(c.logged)) << log().toStdString();
  }
}

TEST_F(Discovery, DefaultsAndAFractionalPort) {
  // Runs in its own network namespace, so the default port is free.
  FakeApi atDefault(200, "{}", HostApi::kDefaultPort);
  write(panel(), "{\"service\":true}");
  auto api = discover();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->port(), HostApi::kDefaultPort);
  EXPECT_EQ(atDefault.tokens, QList<QByteArray>{""});
  write(panel(), "{\"api_port\":21119.0,\"api_token\":\"k\"}");
  api = discover();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->port(), 21119);
}

TEST_F(Discovery, StatusTimesOutAfterTwoSeconds) {
  QTcpServer silent;  // accepts and never answers
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  auto api = std::make_shared<HostApi>(silent.serverPort(), "t");
  bool done = false;
  QElapsedTimer t;
  t.start();
  api->status([&](HostApi::Json r) {
    EXPECT_FALSE(r.has_value());
    done = true;
  });
  ASSERT_TRUE(spinUntil([&] { return done; }, 30000));
  EXPECT_GE(t.elapsed(), 1800);  // timers may fire a little early
  EXPECT_EQ(api->lastError(), "zaman aşımı");
}

// The real agent, started by the test in a temporary home, through the files it writes itself.
class RealHost : public Discovery {
 protected:
  void SetUp() override {
    Discovery::SetUp();
    qunsetenv("APPDATA");
    qunsetenv("ZELK_CONFIG_DIR");
    qputenv("XDG_CONFIG_HOME", (dir_.path() + "/config").toUtf8());
    QProcessEnvironment env = testing::agentEnvironment(dir_.path());
    env.insert("COMPUTERNAME", "APP-TEST-PC");
    host_.setProcessEnvironment(env);
    host_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host_.start(ZELK_HOST_BIN, {});
    ASSERT_TRUE(host_.waitForStarted());
  }
  void TearDown() override {
    host_.kill();
    host_.waitForFinished();
    qunsetenv("XDG_CONFIG_HOME");
    Discovery::TearDown();
  }
  std::shared_ptr<HostApi> ready() { return testing::waitForAgent(host_); }
  static QJsonObject call(const std::function<void(HostApi::JsonCallback)>& f) {
    std::optional<QJsonObject> out;
    bool done = false;
    f([&](HostApi::Json r) {
      out = std::move(r);
      done = true;
    });
    EXPECT_TRUE(spinUntil([&] { return done; }));
    EXPECT_TRUE(out.has_value());
    return out.value_or(QJsonObject{});
  }
  QProcess host_;
};

TEST_F(RealHost, EveryChangeShowsInTheNextStatus) {
  auto api = ready();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(HostApi::lastProblem, HostProblem::none);
  auto status = [&] { return call([&](auto cb) { api->status(cb); }); };
  QJsonObject s = status();
  EXPECT_EQ(s.value("host").toString(), "APP-TEST-PC");
  EXPECT_FALSE(s.value("has_permanent_password").toBool());
  EXPECT_FALSE(s.value("service_mode").toBool());
  const QString firstTemp = s.value("temp_password").toString();
  EXPECT_FALSE(firstTemp.isEmpty());

  EXPECT_TRUE(call([&](auto cb) { api->setPassword(QString("uzun-parola-1"), cb); }).value("ok").toBool());
  EXPECT_TRUE(status().value("has_permanent_password").toBool());
  EXPECT_FALSE(call([&](auto cb) { api->setPassword(QString("kisa"), cb); }).value("ok").toBool());
  EXPECT_TRUE(call([&](auto cb) { api->setPassword(std::nullopt, cb); }).value("ok").toBool());
  EXPECT_FALSE(status().value("has_permanent_password").toBool());

  QJsonObject fields{{"fps", 30}, {"require_confirmation", true}, {"language", "de"}};
  EXPECT_TRUE(call([&](auto cb) { api->setConfig(fields, cb); }).value("ok").toBool());
  s = status();
  EXPECT_EQ(s.value("fps").toInt(), 30);
  EXPECT_TRUE(s.value("require_confirmation").toBool());
  EXPECT_EQ(s.value("language").toString(), "de");

  std::optional<QString> temp;
  bool done = false;
  api->regenerateTempPassword([&](std::optional<QString> t) {
    temp = std::move(t);
    done = true;
  });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  ASSERT_TRUE(temp.has_value());
  EXPECT_NE(*temp, firstTemp);
  EXPECT_EQ(status().value("temp_password").toString(), *temp);

  EXPECT_TRUE(call([&](auto cb) { api->disconnect(cb); }).value("ok").toBool());
  EXPECT_TRUE(status().value("session").isNull());

  // A wrong token is a foreign agent; a refused post gives none and leaves the last error alone.
  auto wrong = std::make_shared<HostApi>(api->port(), "yanlis");
  done = false;
  std::optional<QJsonObject> r{QJsonObject{}};
  wrong->setConfig(fields, [&](HostApi::Json j) {
    r = std::move(j);
    done = true;
  });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(wrong->lastError(), "");
  done = false;
  wrong->status([&](HostApi::Json) { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(wrong->lastError(), "HTTP 401");
  EXPECT_FALSE(log().contains(api->token())) << "the token is never logged";
}

// A /sys/class/net of links into a device tree, as the kernel lays it out.
TEST_F(Discovery, WakeCardsAreReadFromTheDeviceTree) {
  const QString sys = dir_.path() + "/sys";
  struct Dev {
    const char* name;
    const char* devicePath;  // below devices/, empty for a software link
    const char* driver;
    const char* wakeup;  // power/wakeup, empty when the device has none
  };
  const Dev devs[] = {
      {"eno1", "pci0000:00/0000:00:1f.6", "e1000e", "enabled\n"},
      {"enx1", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "r8152", "disabled\n"},
      {"wlp2s0", "pci0000:00/0000:02:00.0", "iwlwifi", ""},
      {"br0", "", "", ""},
  };
  QDir().mkpath(sys + "/class/net");
  QDir().mkpath(sys + "/bus/pci/drivers");
  for (const Dev& d : devs) {
    const QString devDir = std::string_view(d.devicePath).empty() ? QString() : sys + "/devices/" + d.devicePath;
    const QString netDir = devDir.isEmpty() ? sys + "/devices/virtual/net/" + d.name : devDir + "/net/" + d.name;
    QDir().mkpath(netDir);
    ASSERT_TRUE(QFile::link(netDir, sys + "/class/net/" + d.name));
    if (devDir.isEmpty()) continue;
    ASSERT_TRUE(QFile::link(devDir, netDir + "/device"));
    QDir().mkpath(sys + "/bus/pci/drivers/" + d.driver);
    ASSERT_TRUE(QFile::link(sys + "/bus/pci/drivers/" + d.driver, devDir + "/driver"));
    if (*d.wakeup) write(devDir + "/power/wakeup", d.wakeup);
  }
  const auto cards = readWakeCards(sys + "/class/net");
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 4);
  auto card = [&](const QString& name) {
    for (const WakeCard& c : *cards)
      if (c.name == name) return c;
    return WakeCard{};
  };
  EXPECT_EQ(card("eno1").description, sys + "/devices/pci0000:00/0000:00:1f.6/net/eno1 e1000e");
  EXPECT_TRUE(card("eno1").physical);
  EXPECT_FALSE(card("eno1").wakeupDisabled);
  EXPECT_TRUE(card("enx1").description.contains("/usb1/"));
  EXPECT_TRUE(card("enx1").wakeupDisabled);
  EXPECT_TRUE(card("wlp2s0").physical);
  EXPECT_FALSE(card("wlp2s0").wakeupDisabled);
  EXPECT_FALSE(card("br0").physical);
  EXPECT_TRUE(card("br0").description.endsWith("/virtual/net/br0"));
  EXPECT_EQ(readWakeCards(dir_.path() + "/no-sys"), std::nullopt);
}

TEST_F(Discovery, WolReadinessFromAdaptersAndEthtool) {
  const QString armed = "\tSupports Wake-on: pumbg\n\tWake-on: g\n", off = "\tSupports Wake-on: pumbg\n\tWake-on: d\n";
  auto card = [](const char* name, const char* description, bool physical = true, bool wakeupDisabled = false) {
    return WakeCard{name, description, physical, wakeupDisabled};
  };
  const WakeCard wired = card("eno1", "/sys/devices/pci0000:00/0000:00:1f.6/net/eno1 e1000e");
  struct Row {
    const char* what;
    QList<WakeCard> cards;
    std::map<QString, std::optional<QString>> reports;  // adapter -> ethtool's report (none: could not run)
    std::optional<bool> ready;
  };
  const Row rows[] = {
      {"armed wired card", {wired}, {{"eno1", armed}}, true},
      {"magic packets supported but off", {wired}, {{"eno1", off}}, false},
      {"no adapters", {}, {}, false},
      {"ethtool cannot run", {wired}, {{"eno1", std::nullopt}}, std::nullopt},
      {"one card unknown, another armed", {wired, card("eno2", "/sys/devices/pci0000:00/x/net/eno2 igb")},
       {{"eno1", std::nullopt}, {"eno2", armed}}, true},
      {"one card unknown, another off", {wired, card("eno2", "/sys/devices/pci0000:00/x/net/eno2 igb")},
       {{"eno1", std::nullopt}, {"eno2", off}}, std::nullopt},
      {"USB card", {card("enx1", "/sys/devices/pci0000:00/usb1/1-2/net/enx1 r8152")}, {{"enx1", armed}}, false},
      {"Bluetooth card", {card("bnep0", "/sys/devices/platform/BlueTooth/hci0/bnep0")}, {{"bnep0", armed}}, false},
      {"NDIS card", {card("rndis0", "/sys/devices/x/net/rndis0 rndis_host NDIS")}, {{"rndis0", armed}}, false},
      {"software link", {card("br0", "/sys/devices/virtual/net/br0", false)}, {{"br0", armed}}, false},
      {"system may not let it wake", {card("eno1", "/sys/devices/pci/eno1 e1000e", true, true)}, {{"eno1", armed}},
       false},
  };
  for (const Row& r : rows) {
    QStringList asked;
    const auto got = wolReadyFrom(r.cards, [&](const QString& adapter) -> std::optional<QString> {
      asked << adapter;
      auto it = r.reports.find(adapter);
      return it == r.reports.end() ? std::nullopt : it->second;
    });
    EXPECT_EQ(got, r.ready) << r.what;
    // Excluded adapters are never asked about.
    if (r.what == std::string_view("USB card") || r.what == std::string_view("software link")) {
      EXPECT_TRUE(asked.isEmpty()) << r.what;
    }
  }
}

}  // namespace
}  // namespace zelk::app
