#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "core/strings.hpp"
#include "ui/host_panel/host_panel.hpp"
#include "ui/host_panel/host_panel_logic.hpp"
#include "ui/tests/host_world.hpp"
#include "ui/tests/ui_test_support.hpp"
#include "ui/tests/page_checks.hpp"
#include "ui/views/theme.hpp"
#include "ui/views/toasts.hpp"

namespace zelk::app {
namespace {

using testing::choose;
using testing::click;
using testing::live;
using testing::spin;

// One agent for the whole binary: the first test starts it from the panel, the others find it running.
class HostPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::uiApp();
    world = new testing::HostWorld;
    ASSERT_TRUE(world->init());
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(world);
    S::setLanguage("en");
    applyTheme(testing::uiApp(), buildTheme(Brightness::light));
    c = std::make_unique<testing::TestContext>(world->home());
    win = std::make_unique<QWidget>();
    win->resize(900, 1500);
    panel = new HostPanel(*c->ctx, win.get());
    panel->resize(win->size());
    win->show();
  }
  void TearDown() override {
    world->restoreProcess();
    win.reset();
    // Answers still on their way reach the controller before it goes.
    testing::spinFor(300);
    c.reset();
  }

  // Refreshes the controller until `holds` (the panel rebuilds on every refresh that changed something).
  bool refreshUntil(const std::function<bool()>& holds, int ms = 30000) {
    return testing::HostWorld::refreshUntil(c->host, holds, ms);
  }
  void ensureRunning() {
    if (!world->hostRunning()) {
      ASSERT_TRUE(world->startHost());
    }
    ASSERT_TRUE(refreshUntil([&] { return c->host.phase == HostPhase::running; }));
  }
  // The running agent's settings in an active window too short for them, so that the page scrolls.
  void showSettingsInAShortWindow() {
    ensureRunning();
    win->resize(900, 420);
    panel->resize(win->size());
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win.get()));
    ASSERT_TRUE(refreshUntil([&] { return live(win.get(), "host_codec") != nullptr; }));
  }
  QString textOf(const char* name) {
    auto* l = live<QLabel>(win.get(), name);
    return l ? l->text() : QStringLiteral("(none)");
  }
  QString rowTexts(const char* name) {
    QWidget* row = live(win.get(), name);
    return row ? testing::shownTexts(row) : QStringLiteral("(none)");
  }
  // The panel `height` high in the screenshot `name` (written only on request).
  void shot(int height, const QString& name) {
    win->resize(900, height);
    panel->resize(win->size());
    testing::spinFor(50);
    testing::screenshot(*win, name);
  }
  // Waits for a toast with this message that no earlier call took, and gives its kind: two failures in a
  // row show the same text, and the second's answer may come late on a loaded machine.
  std::optional<ToastKind> toast(const QString& message, int ms = 30000) {
    std::optional<ToastKind> kind;
    spin([&] {
      Toast* t = Toast::shownIn(panel);
      if (t && t != taken_ && t->message() == message) {
        kind = t->kind();
        taken_ = t;
      }
      return kind.has_value();
    }, ms);
    return kind;
  }
  QPointer<Toast> taken_;

  static testing::HostWorld* world;
  std::unique_ptr<testing::TestContext> c;
  std::unique_ptr<QWidget> win;
  HostPanel* panel = nullptr;
};

testing::HostWorld* HostPanelTest::world = nullptr;

TEST_F(HostPanelTest, StoppedHostStartsFromThePanelAndShowsItsCredentials) {
  ASSERT_FALSE(world->hostRunning());
  ASSERT_TRUE(refreshUntil([&] { return c->host.phase == HostPhase::stopped; }));
  ASSERT_TRUE(live(win.get(), "host_stopped"));
  EXPECT_FALSE(live(win.get(), "access_card"));
  EXPECT_EQ(textOf("host_stopped_message"), S::of().t("host_not_running_hint"));
  EXPECT_EQ(live<QPushButton>(win.get(), "host_start")->text(), "Start service");
  shot(420, "host_panel_stopped_light");

  click(live(win.get(), "host_start"));
  EXPECT_EQ(toast("The service is running."), ToastKind::success);
  EXPECT_EQ(c->host.phase, HostPhase::running);
  ASSERT_TRUE(live(win.get(), "access_card"));
  EXPECT_TRUE(live(win.get(), "scam_warning"));

  // The ID comes once the agent has registered with the signalling server.
  ASSERT_TRUE(refreshUntil([&] { return textOf("host_id") == "123 456 789"; }));
  const QString first = textOf("host_temp_pw");
  EXPECT_FALSE(first.isEmpty());
  EXPECT_EQ(first, world->status()->value("temp_password").toString());
  ASSERT_TRUE(refreshUntil([&] { return textOf("host_status_text") == "Ready for connections"; }));
  EXPECT_TRUE(live(win.get(), "copy_temp_pw")->isEnabled());
  click(live(win.get(), "copy_id"));
  EXPECT_EQ(QApplication::clipboard()->text(), "123456789");

  click(live(win.get(), "new_temp_pw"));
  EXPECT_EQ(toast("A new one-time password was generated."), ToastKind::success);
  EXPECT_NE(textOf("host_temp_pw"), first);
  EXPECT_EQ(textOf("host_temp_pw"), world->status()->value("temp_password").toString());
  // Another language from the settings: the whole page, the access card included, follows.
  S::setLanguage("de");
  c->settings->setLanguage("de");
  EXPECT_EQ(textOf("host_panel_title"), "Fernzugriff");
  EXPECT_EQ(textOf("access_title"), S("de").t("allow_remote"));
  EXPECT_EQ(textOf("host_status_text"), S("de").t("status_ready"));
  S::setLanguage("en");
  c->settings->setLanguage("en");
  EXPECT_EQ(textOf("host_version_line"),
            "Version " + world->status()->value("version").toString() + " · " + world->status()->value("host").toString());
}

TEST_F(HostPanelTest, PermanentPasswordAndSettingsReachTheHost) {
  ensureRunning();
  ASSERT_TRUE(live(win.get(), "set_perm"));
  EXPECT_FALSE(live(win.get(), "remove_perm"));
  click(live(win.get(), "set_perm"));
  auto* field = live<QLineEdit>(win.get(), "perm_pw");
  ASSERT_TRUE(field);
  QTest::keyClicks(field, "1234567");
  click(live(win.get(), "perm_pw_save"));
  win->resize(900, 700);
  testing::spinFor(300);  // the access card's growth has ended
  testing::screenshot(*win, "host_panel_password_dialog_light");
  win->resize(900, 1500);
  ASSERT_TRUE(live(win.get(), "perm_pw"));  // still open
  EXPECT_TRUE(live(win.get(), "perm_pw_help")->property("errorText").toBool());
  QTest::keyClicks(field, "8");
  EXPECT_FALSE(live(win.get(), "perm_pw_help")->property("errorText").toBool());
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(toast("Password saved."), ToastKind::success);
  EXPECT_TRUE(world->status()->value("has_permanent_password").toBool());
  EXPECT_TRUE(rowTexts("row_permanent_password").contains("Set · ••••••••"));

  click(live(win.get(), "remove_perm"));
  win->resize(900, 700);
  testing::spinFor(50);
  testing::screenshot(*win, "host_panel_remove_password_light");
  win->resize(900, 1500);
  click(live(win.get(), "confirm_ok"));
  EXPECT_EQ(toast("Password removed."), ToastKind::success);
  EXPECT_FALSE(world->status()->value("has_permanent_password").toBool());
  EXPECT_FALSE(live(win.get(), "remove_perm"));

  // Each switch and box sends its one field; the page shows what the agent reports afterwards.
  auto flipped = [&](const char* name, const char* key) {
    const bool before = world->status()->value(key).toBool();
    click(live(win.get(), name));
    return spin([&] { return world->status()->value(key).toBool() != before; }) &&
           spin([&] {
             auto* sw = live<QAbstractButton>(win.get(), name);
             return sw && sw->isChecked() != before;
           });
  };
  EXPECT_TRUE(flipped("require_confirmation", "require_confirmation"));
  EXPECT_TRUE(flipped("require_confirmation", "require_confirmation"));
  EXPECT_TRUE(flipped("direct_access", "direct_enabled"));
  EXPECT_TRUE(flipped("direct_access", "direct_enabled"));

  choose(live<QComboBox>(win.get(), "host_quality"), "high");
  ASSERT_TRUE(spin([&] { return world->status()->value("bitrate_kbps").toInt() == 12000; }));
  EXPECT_EQ(world->status()->value("max_width").toInt(), 0);
  EXPECT_EQ(world->status()->value("fps").toInt(), 60);
  ASSERT_TRUE(spin([&] { return rowTexts("row_host_quality").contains("Full resolution · 60 fps · 12000 kbps"); }));
  EXPECT_EQ(live<QComboBox>(win.get(), "host_quality")->count(), 3);

  choose(live<QComboBox>(win.get(), "host_codec"), "h264");
  ASSERT_TRUE(spin([&] { return world->status()->value("codec").toString() == "h264"; }));
  choose(live<QComboBox>(win.get(), "host_codec"), "auto");
  ASSERT_TRUE(spin([&] { return world->status()->value("codec").toString() == "auto"; }));
}

// The host's drop-downs read their shown entry as value and as their list's selected item in each
// language, and again once the agent has taken a new choice.
TEST_F(HostPanelTest, DropDownsReadTheirShownEntry) {
  ensureRunning();
  ASSERT_TRUE(refreshUntil([&] { return live(win.get(), "host_codec") != nullptr; }));
  const std::pair<const char*, const char*> boxes[] = {{"host_quality", "default_quality"}, {"host_codec", "video_codec"}};
  for (const char* language : {"de", "tr", "en"}) {
    S::setLanguage(language);
    c->settings->setLanguage(language);
    ASSERT_TRUE(spin([&] {
      auto* codec = live<QComboBox>(win.get(), "host_codec");
      return codec && codec->itemText(0) == S(language).t("codec_auto");
    }));
    for (const auto& [name, label] : boxes)
      testing::expectReadsShownEntry(live<QComboBox>(win.get(), name), S(language).t(label),
                                     std::string(language) + "/" + name);
  }
  choose(live<QComboBox>(win.get(), "host_codec"), "h264");
  ASSERT_TRUE(spin([&] { return world->status()->value("codec").toString() == "h264"; }));
  ASSERT_TRUE(spin([&] {
    auto* codec = live<QComboBox>(win.get(), "host_codec");
    return codec && codec->currentText() == "H.264";
  }));
  testing::expectReadsShownEntry(live<QComboBox>(win.get(), "host_codec"), S("en").t("video_codec"), "after H.264");
  choose(live<QComboBox>(win.get(), "host_codec"), "auto");
  ASSERT_TRUE(spin([&] { return world->status()->value("codec").toString() == "auto"; }));
}

// The wheel over the host's drop-downs scrolls the page and sends nothing; a box the user focused
// takes it.
TEST_F(HostPanelTest, WheelScrollsThePageUntilTheUserFocusesABox) {
  showSettingsInAShortWindow();
  if (HasFatalFailure()) return;
  const std::optional<QJsonObject> before = world->status();
  ASSERT_TRUE(before);
  for (const char* name : {"host_quality", "host_codec"}) {
    SCOPED_TRACE(name);
    auto* box = live<QComboBox>(win.get(), name);
    ASSERT_TRUE(box);
    testing::expectWheelPassesToThePage(box);
  }
  // A change would have gone out before this refresh's question.
  ASSERT_TRUE(refreshUntil([] { return true; }));
  for (const char* key : {"codec", "bitrate_kbps", "fps", "max_width"})
    EXPECT_EQ(world->status()->value(key), before->value(key)) << key;

  auto* codec = live<QComboBox>(win.get(), "host_codec");
  const QString was = codec->currentData().toString();
  codec->setFocus(Qt::TabFocusReason);
  testing::wheel(codec, was == "auto" ? -1 : 1);
  const QString now = codec->currentData().toString();
  EXPECT_NE(now, was);
  EXPECT_TRUE(spin([&] { return world->status()->value("codec").toString() == now; }));
  choose(live<QComboBox>(win.get(), "host_codec"), was);
  EXPECT_TRUE(spin([&] { return world->status()->value("codec").toString() == was; }));
}

// Each of the host's drop-downs changed by a key and by the wheel: the page built anew for the agent's
// answer keeps the keyboard on the changed box, with its ring, and Tab goes on from it.
TEST_F(HostPanelTest, ChangeKeepsTheFocusOnTheChangedBox) {
  showSettingsInAShortWindow();
  if (HasFatalFailure()) return;
  for (const char* name : {"host_quality", "host_codec"}) {
    for (testing::ChangeBy by : {testing::ChangeBy::key, testing::ChangeBy::wheel}) {
      SCOPED_TRACE(std::string(name) + (by == testing::ChangeBy::key ? " by key" : " by wheel"));
      testing::expectChangeKeepsFocus(win.get(), name, by);
    }
  }
}

TEST_F(HostPanelTest, IncomingSessionIsShownAndEnded) {
  ensureRunning();
  ASSERT_TRUE(refreshUntil([&] { return textOf("host_temp_pw").size() > 0; }));
  EXPECT_TRUE(rowTexts("row_session").contains("Nobody is connected."));
  QProcess viewer;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("LOCALAPPDATA", world->home() + "/viewer");
  env.insert("ZELK_TEST_MODE", "1");
  viewer.setProcessEnvironment(env);
  viewer.start(ZELK_CLI_VIEWER, {"--direct", QStringLiteral("127.0.0.1:%1").arg(testing::HostWorld::kDirectPort),
                                 "--password", textOf("host_temp_pw")});
  ASSERT_TRUE(viewer.waitForStarted());
  ASSERT_TRUE(refreshUntil([&] { return live(win.get(), "host_disconnect") != nullptr; }, 30000));
  const QString row = rowTexts("row_session");
  EXPECT_TRUE(row.contains("127.0.0.1")) << row.toStdString();
  EXPECT_TRUE(row.contains("is connected to this computer")) << row.toStdString();
  EXPECT_TRUE(row.contains("direct")) << row.toStdString();
  shot(1140, "host_panel_session_light");

  click(live(win.get(), "host_disconnect"));
  EXPECT_EQ(toast("Disconnected."), ToastKind::success);
  // The agent tears the session down before it reports none: on a busy machine that takes a while, and a
  // status request may go unanswered meanwhile.
  EXPECT_TRUE(world->statusUntil([](const QJsonObject& s) { return s.value("session").isNull(); }, 60000));
  EXPECT_TRUE(refreshUntil([&] { return rowTexts("row_session").contains("Nobody is connected."); }, 60000));
  viewer.kill();
  viewer.waitForFinished();
}

// The agent's failures show as failures: a lost API client between two polls.
TEST_F(HostPanelTest, FailedActionsShowTheErrorToast) {
  ensureRunning();
  c->host.api.reset();
  click(live(win.get(), "new_temp_pw"));
  EXPECT_EQ(toast("The action could not be completed. Please try again."), ToastKind::error);

  ASSERT_TRUE(refreshUntil([&] { return c->host.api != nullptr; }));
  click(live(win.get(), "set_perm"));
  QTest::keyClicks(live<QLineEdit>(win.get(), "perm_pw"), "long-enough-1");
  c->host.api.reset();
  click(live(win.get(), "perm_pw_save"));
  // Not "too short": the password was long enough, the request did not get through.
  EXPECT_EQ(toast("The action could not be completed. Please try again."), ToastKind::error);
  EXPECT_FALSE(world->status()->value("has_permanent_password").toBool());

  ASSERT_TRUE(refreshUntil([&] { return c->host.api != nullptr; }));
  c->host.api.reset();
  panel->disconnectSession();
  EXPECT_EQ(toast("The action could not be completed. Please try again."), ToastKind::error);

  // Installing the service needs an administrator prompt, which a test refuses.
  ASSERT_TRUE(refreshUntil([&] { return live(win.get(), "install_service") != nullptr; }));
  click(live(win.get(), "install_service"));
  EXPECT_EQ(live<QPushButton>(win.get(), "install_service")->text(), "Installing…");
  EXPECT_FALSE(live(win.get(), "install_service")->isEnabled());
  EXPECT_EQ(toast("The service could not be installed or permission was denied."), ToastKind::error);
  EXPECT_TRUE(live(win.get(), "install_service")->isEnabled());
}

TEST_F(HostPanelTest, Screenshots) {
  if (qEnvironmentVariable("ZELK_SCREENSHOT_DIR").isEmpty()) GTEST_SKIP() << "screenshots only on request";
  ensureRunning();
  ASSERT_TRUE(refreshUntil([&] { return textOf("host_id") == "123 456 789"; }));
  // A panel of its own in a window `width` x `height`, settled, as the screenshot `name`.
  auto shoot = [&](int width, int height, const QString& name) {
    QWidget w;
    w.resize(width, height);
    auto* p = new HostPanel(*c->ctx, &w);
    p->resize(w.size());
    w.show();
    testing::spinFor(300);
    testing::screenshot(w, name);
  };
  for (const char* lang : {"en", "tr", "de"}) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      if (b == Brightness::dark && QLatin1String(lang) != QLatin1String("en")) continue;
      S::setLanguage(lang);
      applyTheme(testing::uiApp(), buildTheme(b));
      shoot(900, 1140, QStringLiteral("host_panel_%1_%2").arg(b == Brightness::light ? "light" : "dark", lang));
    }
  }
  // Narrow: the rows' controls go under their texts.
  S::setLanguage("en");
  applyTheme(testing::uiApp(), buildTheme(Brightness::light));
  shoot(480, 1420, "host_panel_narrow_light_en");
}

// An agent without its signalling server: under the state stands what to do, wrapped inside the card of a
// 500 px window in every language.
TEST_F(HostPanelTest, NotConnectedHintFitsANarrowWindow) {
  ensureRunning();
  ASSERT_TRUE(refreshUntil([&] { return textOf("host_status_text") == "Ready for connections"; }));
  EXPECT_FALSE(live(win.get(), "host_status_hint"));
  // The agent's report of a lost server; tests do not poll, so the status stays as set here.
  QJsonObject status = *c->host.status;
  status["server_connected"] = false;
  c->host.status = status;
  win->resize(500, 1500);
  panel->resize(win->size());
  for (const char* lang : {"en", "tr", "de"}) {
    S::setLanguage(lang);
    c->settings->setLanguage(lang);
    emit c->host.changed();
    // The panel rebuilds, then lays out the new hint: wait for both rather than for a time.
    QLabel* hint = nullptr;
    spin([&] {
      hint = live<QLabel>(win.get(), "host_status_hint");
      return textOf("host_status_text") == S(lang).t("server_offline") && hint &&
             hint->height() >= hint->heightForWidth(hint->width());
    });
    EXPECT_EQ(textOf("host_status_text"), S(lang).t("server_offline"));
    ASSERT_TRUE(hint) << lang;
    EXPECT_TRUE(hint->text().startsWith(S(lang).t("server_needed").section(u':', 0, 0))) << hint->text().toStdString();
    EXPECT_TRUE(hint->text().contains(QString::number(testing::HostWorld::kDirectPort)));
    QWidget* card = live(win.get(), "access_card");
    ASSERT_TRUE(card);
    const QRect inCard(hint->mapTo(card, QPoint(0, 0)), hint->size());
    EXPECT_TRUE(card->rect().adjusted(20, 0, -20, 0).contains(inCard)) << lang;
    EXPECT_GE(hint->height(), hint->heightForWidth(hint->width())) << lang;
    EXPECT_LE(card->mapTo(win.get(), QPoint(card->width(), 0)).x(), 500) << lang;
    testing::screenshot(*win, QStringLiteral("host_panel_offline_500_%1").arg(QLatin1String(lang)));
  }
  // No server set at all: the line says so, as the side bar does, and the hint still says what to do.
  status["server_url"] = "";
  c->host.status = status;
  for (const char* lang : {"en", "tr", "de"}) {
    S::setLanguage(lang);
    c->settings->setLanguage(lang);
    emit c->host.changed();
    spin([&] { return textOf("host_status_text") == S(lang).t("server_not_set"); });
    EXPECT_EQ(textOf("host_status_text"), S(lang).t("server_not_set")) << lang;
    EXPECT_NE(S(lang).t("server_not_set"), S(lang).t("server_offline")) << lang;
    ASSERT_TRUE(live<QLabel>(win.get(), "host_status_hint")) << lang;
  }
  S::setLanguage("en");
  c->settings->setLanguage("en");
}

// After the tests that need the first server address, as it moves the agent to another address of the same
// server.
TEST_F(HostPanelTest, ServerAddressIsCheckedThenSentTrimmed) {
  ensureRunning();
  click(live(win.get(), "host_server"));
  auto* field = live<QLineEdit>(win.get(), "server_field");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->text(), world->serverUrl);
  field->clear();
  QTest::keyClicks(field, "https://elsewhere.example/ws");
  click(live(win.get(), "server_dialog_save"));
  ASSERT_TRUE(live(win.get(), "server_field"));
  EXPECT_EQ(textOf("server_error"), "The address must start with ws:// or wss://.");
  field->clear();
  QTest::keyClicks(field, "   ");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(live(win.get(), "server_field"));  // an empty address is no address
  field->clear();
  const QString moved = world->serverUrl + "/";
  QTest::keyClicks(field, "  " + moved + "  ");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_FALSE(live(win.get(), "server_field"));
  EXPECT_EQ(toast("Saved."), ToastKind::success);
  EXPECT_EQ(world->status()->value("server_url").toString(), moved);
  EXPECT_TRUE(refreshUntil([&] { return rowTexts("host_server").contains(moved); }));
}

// A start that fails names its cause: here a build without the agent beside the program, and no installed
// copy, so the program is missing where it is looked for.
TEST_F(HostPanelTest, AFailedStartSaysWhy) {
  struct NoService : SystemHostProcess {
    bool serviceRunning() override { return false; }
  };
  HostProcess::setInstance(std::make_unique<NoService>());
  win.reset();
  c = std::make_unique<testing::TestContext>();  // a home of its own, where no agent runs
  win = std::make_unique<QWidget>();
  win->resize(900, 900);
  panel = new HostPanel(*c->ctx, win.get());
  panel->resize(win->size());
  win->show();
  ASSERT_TRUE(refreshUntil([&] { return c->host.phase == HostPhase::stopped; }));
  click(live(win.get(), "host_start"));
  const QString reason = "The host program (zelk-host) was not found. Looked in: " +
                         SystemHostProcess::hostExecutablePlaces().join(", ") + ".";
  const QString message = "The service could not be started. " + reason + " Details: " + HostController::logPath();
  EXPECT_EQ(toast(message), ToastKind::error);
  EXPECT_EQ(c->host.phase, HostPhase::failed);
  EXPECT_EQ(textOf("host_stopped_message"), message);
  // The same in each language, on the card and in the toast.
  for (const char* language : {"en", "tr", "de"}) {
    S::setLanguage(language);
    const QString translated = startFailedMessage(S::of(), HostController::logPath(), c->host.startFailure);
    EXPECT_TRUE(refreshUntil([&] { return textOf("host_stopped_message") == translated; })) << language;
    showToast(panel, translated, ToastKind::error);
    testing::spinFor(400);
    testing::screenshot(*win, QStringLiteral("host_panel_start_failed_%1").arg(QLatin1String(language)));
  }
  S::setLanguage("en");
}

}  // namespace
}  // namespace zelk::app
