#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/settings.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

// Every test gets its own configuration folder, as a fresh user would.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8());
  }
  QString path() const { return dir_.path() + "/ZelkRemote/app.ini"; }
  QString stored() const {
    QFile f(path());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  void seed(const QString& ini) {
    QDir().mkpath(dir_.path() + "/ZelkRemote");
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(ini.toUtf8());
  }
  QTemporaryDir dir_;
};

TEST_F(Settings, FirstStartGivesTheDefaultsAndWritesOnlyTheVersion) {
  auto s = AppSettings::load();
  EXPECT_EQ(AppSettings::storePath(), path());
  EXPECT_EQ(s->serverUrl(), AppSettings::defaultServerUrl());
  EXPECT_TRUE(s->serverUrl().startsWith("wss://") && s->serverUrl().endsWith("/ws"));
  EXPECT_EQ(s->language(), std::nullopt);
  EXPECT_EQ(s->theme(), "system");
  EXPECT_FALSE(s->onboarded());
  EXPECT_FALSE(s->autostartAsked());
  EXPECT_FALSE(s->trayHintShown());
  EXPECT_TRUE(s->audio());
  EXPECT_EQ(s->quality(), Quality::balanced);
  EXPECT_EQ(s->mouseMode(), MouseMode::touchpad);
  EXPECT_EQ(stored(), "[General]\nsettings_version=2\n");
}

TEST_F(Settings, StoredTextsAndNotifications) {
  auto s = AppSettings::load();
  QSignalSpy changed(s.get(), &AppSettings::changed);
  s->setServerUrl("  wss://example/ws \t");
  s->setLanguage("tr");
  s->setTheme("dark");
  s->setOnboarded(false);  // only ever marks the flow as finished
  s->setAudio(false);
  s->setQuality(Quality::high);
  s->setMouseMode(MouseMode::direct);
  EXPECT_EQ(changed.count(), 7);
  s->setAutostartAsked(false);
  s->setTrayHintShown(false);
  EXPECT_EQ(changed.count(), 7);  // these two do not notify
  EXPECT_EQ(s->serverUrl(), "wss://example/ws");
  EXPECT_EQ(s->language(), "tr");
  EXPECT_TRUE(s->onboarded());
  EXPECT_TRUE(s->autostartAsked());
  EXPECT_TRUE(s->trayHintShown());
  EXPECT_FALSE(s->audio());
  EXPECT_EQ(s->quality(), Quality::high);
  EXPECT_EQ(s->mouseMode(), MouseMode::direct);
  EXPECT_EQ(stored(),
            "[General]\naudio=false\nautostart_asked=true\nlanguage=tr\nmouse_mode=direct\nonboarded=true\n"
            "quality=high\nserver_url=wss://example/ws\nsettings_version=2\ntheme=dark\ntray_hint=true\n");
  // A second load reads what the first wrote.
  auto again = AppSettings::load();
  EXPECT_EQ(again->quality(), Quality::high);
  EXPECT_EQ(again->serverUrl(), "wss://example/ws");
}

TEST_F(Settings, UnknownStoredNamesReadAsTheDefaults) {
  seed("[General]\nsettings_version=2\nquality=ultra\nmouse_mode=3\naudio=maybe\n");
  auto s = AppSettings::load();
  EXPECT_EQ(s->quality(), Quality::balanced);
  EXPECT_EQ(s->mouseMode(), MouseMode::touchpad);
}

TEST_F(Settings, LegacyServerAddressGoesOnceOnLoad) {
  struct Case {
    const char* ini;
    const char* url;  // what the getter gives; "" for the default
  } cases[] = {
      {"[General]\nserver_url=ws://192.168.1.5:8080/ws\n", ""},
      {"[General]\nserver_url=wss://192.168.1.5/ws\n", "wss://192.168.1.5/ws"},
      {"[General]\nsettings_version=1\nserver_url=ws://10.1.2.3/ws\n", ""},
      {"[General]\nsettings_version=2\nserver_url=ws://127.0.0.1/ws\n", "ws://127.0.0.1/ws"},
      {"[General]\nserver_url=not a url\n", "not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    seed(c.ini);
    auto s = AppSettings::load();
    EXPECT_EQ(s->serverUrl(), *c.url ? QString(c.url) : AppSettings::defaultServerUrl());
    EXPECT_TRUE(stored().contains("settings_version=2"));
    EXPECT_EQ(stored().contains("server_url"), *c.url != 0);
  }
}

TEST(SettingsLegacy, Table) {
  struct Case {
    const char* url;
    bool legacy;
  } cases[] = {
      {"ws://192.168.1.5:8080/ws", true},  {"wss://192.168.1.5/ws", false}, {"ws://172.15.0.1/ws", false},
      {"ws://172.16.0.1/ws", true},        {"ws://172.31.9.9/ws", true},    {"ws://172.32.0.1/ws", false},
      {"  ws://LOCALHOST/ws", true},       {"ws://127.0.0.1/ws", true},     {"ws://10.0.0.1/ws", true},
      {"wss://relay.zelk-remote.io/ws", true}, {"http://relay.zelk-remote.io", true},
      {"ws://example.com/ws", false},      {"wss://localhost/ws", false},   {"ws://172.1x.0.1/ws", false},
      {"no url at all", false},            {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AppSettings::isLegacyServerUrl(c.url), c.legacy) << c.url;
}

TEST(SettingsQuality, ParamsAndNames) {
  struct Case {
    Quality q;
    const char* name;
    int maxWidth, fps, bitrate;
  } cases[] = {{Quality::low, "low", 1280, 60, 2500},
               {Quality::balanced, "balanced", 1920, 60, 5000},
               {Quality::high, "high", 0, 60, 12000}};
  for (const auto& c : cases) {
    auto p = QualityParams::params(c.q);
    EXPECT_EQ(p.maxWidth, c.maxWidth);
    EXPECT_EQ(p.fps, c.fps);
    EXPECT_EQ(p.bitrate, c.bitrate);
    EXPECT_EQ(qualityName(c.q), c.name);
    EXPECT_EQ(qualityFromName(c.name), c.q);
  }
  EXPECT_EQ(mouseModeFromName("direct"), MouseMode::direct);
  EXPECT_EQ(mouseModeFromName("Direct"), std::nullopt);
}

}  // namespace
}  // namespace zelk::app
