#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/settings.hpp"
#include "ui/host_panel/host_panel_logic.hpp"
#include "ui/settings/settings_logic.hpp"

namespace zelk::app {
namespace {

QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

TEST(HostPanelLogic, VersionComparison) {
  struct Case {
    const char* host;
    bool older;
  } cases[] = {
      {"1.0.2", true},  {"1.0.3", false},   {"1.1", false},     {"2", false},       {"v1.0.3-beta", false},
      {"", false},      {"abc", false},     {"1.0.3.9", false}, {"0.9.9", true},    {"1", true},
      {"1.0", true},    {"1.0.2.99", true}, {"1..0..4", false}, {"99999999999999999999", false},
  };
  for (const Case& c : cases) EXPECT_EQ(olderThanApp(c.host), c.older) << c.host;
}

TEST(HostPanelLogic, QualityChoicesAndSubtitle) {
  const S en("en");
  struct Case {
    int w, fps, br;
    const char* choice;
    const char* subtitle;
  } cases[] = {
      {1920, 60, 5000, "balanced", "≤ 1920 px · 60 fps · 5000 kbps"},
      {1920, 30, 5000, "custom", "≤ 1920 px · 30 fps · 5000 kbps"},
      {0, 60, 12000, "high", "Full resolution · 60 fps · 12000 kbps"},
      {1280, 60, 2500, "low", "≤ 1280 px · 60 fps · 2500 kbps"},
      {1920, 30, 4000, "custom", "≤ 1920 px · 30 fps · 4000 kbps"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostQualityChoice(c.w, c.fps, c.br), c.choice);
    EXPECT_EQ(hostQualitySubtitle(en, c.w, c.fps, c.br), QString::fromUtf8(c.subtitle));
  }
  EXPECT_EQ(hostQualityChoices("balanced", en).size(), 3);
  const auto withCustom = hostQualityChoices("custom", en);
  ASSERT_EQ(withCustom.size(), 4);
  EXPECT_EQ(withCustom[3], qMakePair(QString("custom"), QString("Custom")));
  EXPECT_EQ(withCustom[1].second, "Balanced");
  EXPECT_FALSE(hostQualityFields("custom"));
  EXPECT_EQ(*hostQualityFields("high"), json(R"({"max_width":0,"fps":60,"bitrate_kbps":12000})"));
}

TEST(HostPanelLogic, StatusDocumentDefaults) {
  const HostView empty = HostView::read({});
  EXPECT_FALSE(empty.id);
  EXPECT_EQ(empty.tempPassword, "");
  EXPECT_EQ(empty.maxWidth, 1920);
  EXPECT_EQ(empty.fps, 30);
  EXPECT_EQ(empty.bitrate, 4000);
  EXPECT_EQ(empty.codec, "auto");
  EXPECT_FALSE(empty.session);
  EXPECT_EQ(HostView::read(json(R"({"codec":"av1"})")).codec, "auto");
  EXPECT_EQ(HostView::read(json(R"({"codec":"h264"})")).codec, "h264");
  const HostView v = HostView::read(json(R"({"id":"123456789","direct_port":21118,"require_confirmation":1,
      "session":{"remote":"10.0.0.5","via":"direct"},"id_extra":null})"));
  EXPECT_EQ(v.id, QString("123456789"));
  EXPECT_EQ(v.directPort, "21118");
  EXPECT_FALSE(v.requireConfirmation);  // only a true value turns the switch on
  ASSERT_TRUE(v.session);
  EXPECT_EQ(v.session->remote, "10.0.0.5");
  EXPECT_EQ(v.session->via, "direct");
  EXPECT_FALSE(HostView::read(json(R"({"id":null,"session":null})")).id);
}

TEST(HostPanelLogic, InputRules) {
  struct Case {
    const char* text;
    std::optional<QString> stored;
  } cases[] = {
      {"  wss://a.example/ws \n", QString("wss://a.example/ws")},
      {"ws://127.0.0.1:1/ws", QString("ws://127.0.0.1:1/ws")},
      {"WSS://a/ws", std::nullopt},  // the scheme's case as typed
      {"https://a/ws", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a wss://", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(checkServerAddress(QString::fromUtf8(c.text)), c.stored) << c.text;
  EXPECT_FALSE(longEnoughPassword("1234567"));
  EXPECT_TRUE(longEnoughPassword("12345678"));
  EXPECT_TRUE(longEnoughPassword(QString::fromUtf8("şifreğüö")));
  // Four characters outside the basic plane are eight UTF-16 units but four characters.
  EXPECT_FALSE(longEnoughPassword(QString::fromUtf8("😀😀😀😀")));
}

TEST(HostPanelLogic, AnswersToMessages) {
  struct Case {
    HostApi::Json reply;
    const char* key;
    bool ok;
  } cases[] = {
      {json(R"({"ok":true})"), "password_set", true},
      {json(R"({"ok":false,"error":"too_short"})"), "password_too_short", false},
      {json(R"({"ok":false})"), "err_generic", false},
      {json(R"({})"), "err_generic", false},
      {std::nullopt, "err_generic", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passwordReplyKey(c.reply), c.key);
    EXPECT_EQ(replyOk(c.reply), c.ok);
  }
  EXPECT_EQ(installOutcome(true, true).key, "service_install_started");
  EXPECT_FALSE(installOutcome(true, true).error);
  EXPECT_EQ(installOutcome(true, false).key, "service_not_active");
  EXPECT_TRUE(installOutcome(true, false).error);
  EXPECT_EQ(installOutcome(false, false).key, "service_install_failed");
}

TEST(HostPanelLogic, PhasesToContent) {
  const S en("en");
  struct Case {
    HostPhase phase;
    bool status;
    PanelLayout layout;
    AccessBody body;
  } cases[] = {
      {HostPhase::running, true, PanelLayout::full, AccessBody::credentials},
      {HostPhase::starting, false, PanelLayout::accessOnly, AccessBody::starting},
      {HostPhase::unknown, false, PanelLayout::accessOnly, AccessBody::starting},
      {HostPhase::stopped, false, PanelLayout::stopped, AccessBody::stopped},
      {HostPhase::foreign, false, PanelLayout::stopped, AccessBody::stopped},
      {HostPhase::failed, false, PanelLayout::stopped, AccessBody::stopped},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panelLayout(c.phase, c.status), c.layout) << phaseName(c.phase).toStdString();
    EXPECT_EQ(accessBody(c.phase), c.body) << phaseName(c.phase).toStdString();
  }
  const StoppedView stopped = stoppedView(en, HostPhase::stopped, "/l/app.log");
  EXPECT_EQ(stopped.buttonKey, "start_host");
  EXPECT_FALSE(stopped.restart);
  EXPECT_FALSE(stopped.danger);
  EXPECT_EQ(stopped.message, en.t("host_not_running_hint"));
  const StoppedView foreign = stoppedView(en, HostPhase::foreign, "/l/app.log");
  EXPECT_EQ(foreign.buttonKey, "restart_host");
  EXPECT_TRUE(foreign.restart);
  const StoppedView failed = stoppedView(en, HostPhase::failed, "/l/app.log");
  EXPECT_EQ(failed.buttonKey, "restart_host");
  EXPECT_FALSE(failed.restart);
  EXPECT_TRUE(failed.danger);
  EXPECT_EQ(failed.message, "The service could not be started. Details: /l/app.log");
  StartFailure missing;
  missing.kind = StartFailure::notFound;
  missing.lookedIn = {"/b/zelk-host", "/opt/zelk Remote/zelk-host"};
  EXPECT_EQ(stoppedView(en, HostPhase::failed, "/l/app.log", missing).message,
            "The service could not be started. The host program (zelk-host) was not found. Looked in: /b/zelk-host, "
            "/opt/zelk Remote/zelk-host. Details: /l/app.log");
  EXPECT_EQ(startFailedMessage(S("de"), "/l/app.log", missing),
            "Der Dienst konnte nicht gestartet werden. Das Host-Programm (zelk-host) wurde nicht gefunden. Gesucht in: "
            "/b/zelk-host, /opt/zelk Remote/zelk-host. Details: /l/app.log");
  EXPECT_EQ(stoppedView(en, HostPhase::stopped, "/l/app.log", missing).message, en.t("host_not_running_hint"))
      << "a reason only for a failed start";
}

// The hint under "Not connected to server": only while the agent has said it is not connected, and with
// the way in that works without a server.
TEST(HostPanelLogic, ServerHint) {
  const S en("en");
  const QStringList lan{"192.168.1.20", "172.17.0.1"};
  const QString need =
      QString::fromUtf8("An ID needs a signalling server: enter its address under “Server address” below. ");
  struct Case {
    std::optional<QJsonObject> status;
    QStringList addresses;
    QString hint;
  } cases[] = {
      {std::nullopt, lan, ""},  // no status yet: nothing is known
      {json(R"({"server_connected":true,"direct_enabled":true,"direct_port":21118})"), lan, ""},
      {json(R"({"server_connected":false,"direct_enabled":true,"direct_port":21200})"), lan,
       need + QString::fromUtf8("Without a server, connect directly: enter 192.168.1.20:21200 in the app, or open "
                                "http://\u2060192.168.1.20:21200/ in a browser.")},
      {json(R"({"direct_enabled":true,"direct_port":21118})"), {},
       need + "Without a server, connect directly from the app or a browser to this computer's IP address, port "
              "21118."},
      {json(R"({"server_connected":false,"direct_enabled":false,"direct_port":21118})"), lan,
       need + QString::fromUtf8("Without a server, turn on “Direct access (IP)” and connect directly to this "
                                "computer's address.")},
  };
  for (const Case& c : cases) EXPECT_EQ(serverHint(en, c.status, c.addresses), c.hint) << c.hint.toStdString();
  // Every language fills in the address.
  for (const char* lang : {"tr", "de"}) {
    const QString hint = serverHint(S(lang), cases[2].status, lan);
    EXPECT_EQ(hint.count(QStringLiteral("192.168.1.20:21200")), 2) << lang;
    EXPECT_TRUE(hint.contains(S(lang).t("server_address"))) << lang;
  }
  // On the dashboard no address row stands below: the hint names the page and the row instead.
  const char* const below[] = {"below", "aşağıda", "unten"};
  int i = 0;
  for (const char* lang : {"en", "tr", "de"}) {
    const S s(lang);
    const QString hint = serverHint(s, cases[2].status, lan, HintPlace::elsewhere);
    EXPECT_TRUE(hint.contains(s.t("nav_remote_access")) && hint.contains(s.t("server_address"))) << hint.toStdString();
    EXPECT_FALSE(hint.contains(QString::fromUtf8(below[i++]))) << hint.toStdString();
    EXPECT_TRUE(hint.contains(QStringLiteral("192.168.1.20:21200"))) << lang;
  }
}

TEST(HostPanelLogic, ServiceRow) {
  const S en("en");
  const ServiceRowView user = serviceRow(en, false, "1.0.2", false);  // a user-mode host is never outdated
  EXPECT_FALSE(user.done);
  EXPECT_EQ(user.buttonId, "install_service");
  EXPECT_EQ(user.buttonLabel, "Install");
  EXPECT_EQ(user.subtitle, en.t("run_as_service_hint"));
  const ServiceRowView outdated = serviceRow(en, true, "1.0.2", false);
  EXPECT_EQ(outdated.buttonId, "update_service");
  EXPECT_EQ(outdated.buttonLabel, "Update service");
  EXPECT_TRUE(outdated.subtitle.contains("(1.0.2)"));
  const ServiceRowView current = serviceRow(en, true, "1.0.3", false);
  EXPECT_TRUE(current.done);
  EXPECT_EQ(current.subtitle, "Running as a service.");
  const ServiceRowView installing = serviceRow(en, false, "1.0.3", true);
  EXPECT_EQ(installing.buttonLabel, en.t("installing"));
  EXPECT_FALSE(installing.buttonEnabled);
}

TEST(SettingsLogic, WakeRowAndUpdateRow) {
  const S en("en");
  EXPECT_TRUE(wakeMacs(std::nullopt).isEmpty());
  const QJsonObject status = json(R"({"wol":[{"mac":"AA:BB:CC:00:11:22"},{"name":"x"},{"mac":"AA:BB:CC:00:11:33"}]})");
  const QStringList macs = wakeMacs(status);
  EXPECT_EQ(macs, QStringList({"AA:BB:CC:00:11:22", "AA:BB:CC:00:11:33"}));
  EXPECT_FALSE(wakeSubtitle(en, false, {}).contains('\n'));
  EXPECT_EQ(wakeSubtitle(en, true, macs),
            en.t("wake_ready_hint") + "\nNetwork card (MAC): AA:BB:CC:00:11:22, AA:BB:CC:00:11:33");

  using C = UpdateRowView::Control;
  struct Case {
    UpdateState state;
    const char* subtitle;
    C control;
  } cases[] = {
      {UpdateState::idle, "", C::refresh},
      {UpdateState::checking, "Checking…", C::spinner},
      {UpdateState::upToDate, "You are using the latest version.", C::refresh},
      {UpdateState::available, "New version available: 1.2.0", C::download},
      {UpdateState::downloading, "Downloading… 42%", C::spinner},
      {UpdateState::ready, "Version 1.2.0 is downloaded. It installs when you restart.", C::restart},
      {UpdateState::error, "Couldn't check for updates. Check your internet connection and try again.", C::refresh},
      {UpdateState::unsupported, "This copy is not an installed release (it runs from a build or a copied folder), so it does not update "
       "itself.",
       C::refreshDisabled},
  };
  for (const Case& c : cases) {
    const UpdateRowView v = updateRowView(en, c.state, QString("1.2.0"), 42);
    EXPECT_EQ(v.subtitle, QString::fromUtf8(c.subtitle));
    EXPECT_EQ(v.control, c.control);
  }
}

TEST(SettingsLogic, ShownLanguage) {
  QTemporaryDir dir;
  qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
  auto settings = AppSettings::load();
  S::setLanguage("de");
  EXPECT_EQ(shownLanguage(*settings), "de");
  settings->setLanguage("tr");
  EXPECT_EQ(shownLanguage(*settings), "tr");
  S::setLanguage("");
  qunsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace zelk::app
