#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>
#include <QTreeWidget>
#include <QTemporaryDir>

#include "core/app_update.hpp"
#include "core/desktop_shell.hpp"
#include "core/strings.hpp"
#include "ui/home/home_nav.hpp"
#include "ui/settings/settings_logic.hpp"
#include "ui/settings/settings_screen.hpp"
#include "ui/settings/welcome_screen.hpp"
#include "ui/shell/app_parts.hpp"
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

class Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::uiApp();
    qunsetenv("ZELK_TEST_MODE");
    ASSERT_TRUE(dir.isValid());
    qputenv("HOME", dir.path().toUtf8());
    c = std::make_unique<testing::TestContext>(dir.path());
    // A German desktop with nothing stored.
    S::setLanguage("de");
    applyTheme(testing::uiApp(), buildTheme(Brightness::light));
  }
  void TearDown() override {
    S::setLanguage("");
    qunsetenv("ZELK_TEST_MODE");
  }
  // The stand-in agent for the update commands: `script` is the shell body.
  QString agent(const QByteArray& script) {
    const QString path = dir.path() + "/agent.sh";
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n" + script + "\n");
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
  }

  // The settings screen filling `win`, 900 wide and `height` high, shown.
  SettingsScreen* showSettings(QWidget& win, AppUpdater* updater, int height = 1400) {
    win.resize(900, height);
    auto* screen = new SettingsScreen(*c->ctx, &win, updater);
    screen->resize(win.size());
    win.show();
    return screen;
  }

  QTemporaryDir dir;
  std::unique_ptr<testing::TestContext> c;
};

TEST_F(Screens, SettingsChoicesAreStoredAndShown) {
  AppUpdater updater(dir.path() + "/missing-agent");
  QWidget win;
  auto* screen = showSettings(win, &updater);

  // Nothing stored: the language the app shows, and "System".
  auto* language = live<QComboBox>(&win, "language");
  ASSERT_TRUE(language);
  EXPECT_EQ(language->currentData().toString(), "de");
  EXPECT_TRUE(live<QPushButton>(&win, "theme_system")->isChecked());
  EXPECT_EQ(live<QLabel>(&win, "settings_title")->text(), "Einstellungen");

  choose(language, "en");
  EXPECT_EQ(c->settings->language(), QString("en"));
  EXPECT_EQ(S::of().language(), "en");
  EXPECT_EQ(live<QLabel>(&win, "settings_title")->text(), "Settings");
  EXPECT_EQ(live<QComboBox>(&win, "language")->currentData().toString(), "en");

  click(live(&win, "theme_dark"));
  EXPECT_EQ(c->settings->theme(), "dark");
  EXPECT_TRUE(live<QPushButton>(&win, "theme_dark")->isChecked());
  EXPECT_FALSE(live<QPushButton>(&win, "theme_system")->isChecked());

  choose(live<QComboBox>(&win, "quality"), "high");
  EXPECT_EQ(c->settings->quality(), Quality::high);
  choose(live<QComboBox>(&win, "mouse_mode"), "direct");
  EXPECT_EQ(c->settings->mouseMode(), MouseMode::direct);
  EXPECT_TRUE(live<QAbstractButton>(&win, "remote_sound")->isChecked());  // on while nothing is stored
  click(live(&win, "remote_sound"));
  EXPECT_FALSE(c->settings->audio());
  EXPECT_FALSE(live<QAbstractButton>(&win, "remote_sound")->isChecked());

  // The server address: blanks around it are dropped, another scheme is refused and nothing is stored.
  EXPECT_EQ(live<QLineEdit>(&win, "server")->text(), AppSettings::defaultServerUrl());
  auto* field = live<QLineEdit>(&win, "server");
  field->clear();
  QTest::keyClicks(field, "  wss://signal.example.org/ws ");
  click(live(&win, "server_save"));
  EXPECT_EQ(c->settings->serverUrl(), "wss://signal.example.org/ws");
  ASSERT_TRUE(Toast::shownIn(screen));
  EXPECT_EQ(Toast::shownIn(screen)->message(), "Saved.");
  EXPECT_EQ(live<QLineEdit>(&win, "server")->text(), "  wss://signal.example.org/ws ");

  field = live<QLineEdit>(&win, "server");
  field->selectAll();
  QTest::keyClicks(field, "https://signal.example.org/ws");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(c->settings->serverUrl(), "wss://signal.example.org/ws");
  ASSERT_TRUE(live<QLabel>(&win, "server_error"));
  EXPECT_EQ(live<QLabel>(&win, "server_error")->text(), "The address must start with ws:// or wss://.");
  QTest::keyClicks(live<QLineEdit>(&win, "server"), "x");
  EXPECT_FALSE(live<QLabel>(&win, "server_error"));

  // The licences page: first the list of components (name, version, licence, which program uses it)...
  click(live(&win, "licenses"));
  auto* list = live<QTreeWidget>(&win, "licenses_list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->topLevelItemCount(), int(openSourceComponents().size()));
  EXPECT_EQ(list->headerItem()->text(0), "Component");
  EXPECT_EQ(list->headerItem()->text(3), "Used by");
  QMap<QString, QTreeWidgetItem*> rows;
  for (int i = 0; i < list->topLevelItemCount(); ++i) rows[list->topLevelItem(i)->text(0)] = list->topLevelItem(i);
  ASSERT_TRUE(rows.contains("Qt") && rows.contains("x264") && rows.contains("OpenH264"));
  EXPECT_EQ(rows["Qt"]->text(1), QString::fromLatin1(qVersion()) + "+dfsg") << "the installed version";
  EXPECT_EQ(rows["Qt"]->text(3), "App");
  EXPECT_EQ(rows["x264"]->text(2), "GPL-2.0-or-later");
  EXPECT_EQ(rows["x264"]->text(3), "Service");
  EXPECT_EQ(rows["OpenH264"]->text(1), "2.6.0, downloaded when needed");
  EXPECT_EQ(live<QLabel>(&win, "licenses_powered_by")->text(), "Powered by Qt " + QString::fromLatin1(qVersion()));
  // ...then each component under its own heading, with its licence and notice.
  auto* texts = live<QPlainTextEdit>(&win, "licenses_text");
  ASSERT_TRUE(texts);
  QStringList headings;
  QMap<QString, QString> sections;
  for (QTextBlock b = texts->document()->begin(); b.isValid(); b = b.next()) {
    if (b.blockFormat().headingLevel() == 2) headings << b.text();
    else if (!headings.isEmpty()) sections[headings.last()] += b.text() + '\n';
  }
  for (const char* name : {"Qt", "FFmpeg (libavcodec, libavutil)", "dav1d", "libyuv", "Opus", "GStreamer",
                           "GStreamer Bad Plugins (webrtcbin, DTLS, SRTP, SCTP)", "libnice", "libsrtp2", "OpenSSL"})
    EXPECT_TRUE(headings.contains(name)) << name;
  QStringList listed;
  for (const OpenSourceComponent& component : openSourceComponents()) listed << component.name;
  EXPECT_EQ(headings, listed);
  // FFmpeg's LGPL notice, and its full copyright file.
  const QString ffmpeg = sections.value("FFmpeg (libavcodec, libavutil)");
  EXPECT_TRUE(ffmpeg.contains("License: LGPL-2.1-or-later")) << ffmpeg.left(300).toStdString();
  EXPECT_TRUE(ffmpeg.contains("licensed under the LGPLv2.1"));
  EXPECT_TRUE(ffmpeg.contains("Upstream-Name: FFmpeg"));
  // Choosing a component in the list brings its text into view.
  list->setCurrentItem(rows["x264"]);
  EXPECT_EQ(texts->textCursor().block().text(), "x264");
  EXPECT_TRUE(texts->cursorRect().top() >= 0 && texts->cursorRect().bottom() <= texts->viewport()->height());
  click(live(&win, "licenses_close"));
  EXPECT_FALSE(live(&win, "licenses_page"));
  // In German, every word of the page but the names.
  S::setLanguage("de");
  c->settings->setLanguage("de");
  testing::spinFor(50);
  click(live(&win, "licenses"));
  list = live<QTreeWidget>(&win, "licenses_list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->headerItem()->text(0), "Komponente");
  EXPECT_EQ(list->headerItem()->text(2), "Lizenz");
  EXPECT_EQ(live<QLabel>(&win, "licenses_powered_by")->text(), "Entwickelt mit Qt " + QString::fromLatin1(qVersion()));
  EXPECT_TRUE(live<QPlainTextEdit>(&win, "licenses_text")->toPlainText().contains("Lizenz: LGPL-2.1-or-later"));
  click(live(&win, "licenses_close"));
  S::setLanguage("en");
  c->settings->setLanguage("en");
  testing::spinFor(50);
}

// The wheel over a drop-down scrolls the page and stores nothing, the first box included, which the
// window focuses by itself; once the user has given a box the keyboard, the wheel turns it.
TEST_F(Screens, WheelScrollsThePageUntilTheUserFocusesABox) {
  AppUpdater updater(dir.path() + "/missing-agent");
  QWidget win;
  showSettings(win, &updater, 300);
  win.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&win));
  const QString ini = c->settings->store().fileName();
  auto stored = [&] {
    QFile f(ini);
    return QString::fromUtf8(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
  };
  for (const char* name : {"language", "quality", "mouse_mode"}) {
    SCOPED_TRACE(name);
    auto* box = live<QComboBox>(&win, name);
    ASSERT_TRUE(box);
    const QString before = stored();
    testing::expectWheelPassesToThePage(box);
    c->settings->store().sync();
    EXPECT_EQ(stored(), before);
  }
  EXPECT_EQ(c->settings->quality(), Quality::balanced);
  EXPECT_EQ(c->settings->mouseMode(), MouseMode::touchpad);

  auto* quality = live<QComboBox>(&win, "quality");
  quality->setFocus(Qt::TabFocusReason);
  const int scrolled = testing::pageScroll(quality);
  testing::wheel(quality, -1);
  EXPECT_EQ(quality->currentData().toString(), "high");
  EXPECT_EQ(c->settings->quality(), Quality::high);
  EXPECT_EQ(testing::pageScroll(quality), scrolled);
}

TEST_F(Screens, AutostartSwitchFollowsTheEntry) {
  AppUpdater updater(dir.path() + "/missing-agent");
  QWidget win;
  auto* screen = showSettings(win, &updater);
  ASSERT_TRUE(spin([&] { return live<QAbstractButton>(&win, "autostart") && live(&win, "autostart")->isEnabled(); }));
  EXPECT_FALSE(live<QAbstractButton>(&win, "autostart")->isChecked());
  // No notification area here: the hint promises a window, not an icon.
  EXPECT_TRUE(testing::shownTexts(&win).contains(S::of().t("autostart_hint_window")));
  EXPECT_FALSE(testing::shownTexts(&win).contains(S::of().t("autostart_hint")));

  click(live(&win, "autostart"));
  ASSERT_TRUE(spin([&] { return QFile::exists(Autostart::path()); }));
  ASSERT_TRUE(spin([&] { return live<QAbstractButton>(&win, "autostart")->isChecked(); }));
  click(live(&win, "autostart"));
  ASSERT_TRUE(spin([&] { return !QFile::exists(Autostart::path()); }));

  // A folder that cannot hold the entry: the switch springs back and the error shows.
  QFile blocker(QFileInfo(Autostart::path()).path());
  QDir(blocker.fileName()).removeRecursively();
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  click(live(&win, "autostart"));
  ASSERT_TRUE(spin([&] { return Toast::shownIn(screen) != nullptr; }));
  EXPECT_EQ(Toast::shownIn(screen)->kind(), ToastKind::error);
  EXPECT_EQ(Toast::shownIn(screen)->message(), S::of().t("err_generic"));
  EXPECT_FALSE(live<QAbstractButton>(&win, "autostart")->isChecked());
}

TEST_F(Screens, UpdateRowAndWakeRow) {
  AppUpdater updater(agent("case \"$1\" in --app-update-check) echo '{\"available\":\"1.2.0\",\"ready\":null}';; esac"));
  c->host.status = QJsonDocument::fromJson(
      R"({"wol":[{"mac":"AA:BB:CC:00:11:22"},{"mac":"AA:BB:CC:00:11:33"}]})").object();
  S::setLanguage("en");
  QWidget win;
  auto* screen = showSettings(win, &updater);

  click(live(&win, "update_check"));
  ASSERT_TRUE(spin([&] { return live(&win, "update_download") != nullptr; }));
  EXPECT_TRUE(testing::shownTexts(live(&win, "update_row")).contains("New version available: 1.2.0"));

  // No adapter is armed inside the test's network: the set-up button, and both cards' addresses.
  ASSERT_TRUE(spin([&] { return live(&win, "wol_enable") != nullptr; }));
  EXPECT_TRUE(testing::shownTexts(live(&win, "wol_row")).contains("Network card (MAC): AA:BB:CC:00:11:22, AA:BB:CC:00:11:33"));
  // Without the agent beside the app the set-up cannot run: the failure toast.
  click(live(&win, "wol_enable"));
  ASSERT_TRUE(live(&win, "confirm_ok"));
  click(live(&win, "confirm_ok"));
  EXPECT_EQ(live<QPushButton>(&win, "wol_enable")->text(), "Installing…");
  EXPECT_FALSE(live(&win, "wol_enable")->isEnabled());
  ASSERT_TRUE(spin([&] { return Toast::shownIn(screen) != nullptr; }));
  EXPECT_EQ(Toast::shownIn(screen)->message(), "Could not be set up or permission was denied.");
  EXPECT_EQ(Toast::shownIn(screen)->kind(), ToastKind::error);
  EXPECT_TRUE(live(&win, "wol_enable")->isEnabled());

  // A copy not installed by the setup: the refresh button stays disabled.
  AppUpdater unsupported(agent("echo '{\"installed\":false}'"));
  UpdateRow row(unsupported);
  row.show();
  click(live(&row, "update_check"));
  ASSERT_TRUE(spin([&] { return unsupported.state() == UpdateState::unsupported; }));
  EXPECT_FALSE(live(&row, "update_check")->isEnabled());
}

// The settings row's restart goes through restartForUpdate: the update is handed over with a restart,
// then the desktop shell ends the app (its window goes) without applying the update a second time.
TEST_F(Screens, UpdateRestartGoesThroughTheShell) {
  const QString log = dir.path() + "/agent.args";
  AppUpdater updater(agent("echo \"$*\" >> '" + log.toUtf8() +
                           "'\n"
                           "case \"$1\" in --app-update-check) echo '{\"available\":null,\"ready\":\"1.2.0\"}';;"
                           " --app-update-apply) echo '{\"ok\":true}';; esac"));
  updater.check();
  ASSERT_TRUE(spin([&] { return updater.state() == UpdateState::ready; }));
  struct Window : ShellWindow {
    QStringList calls;
    void showRestoreFocus() override { calls << "show"; }
    void hide() override { calls << "hide"; }
    void destroy() override { calls << "destroy"; }
  } window;
  DesktopShell shell(*c->settings, updater);
  shell.init({}, nullptr, &window);
  S::setLanguage("en");
  ZelkAppParts parts = appParts(updater, [&] { return &shell; });
  std::unique_ptr<QWidget> app(parts.shell(*c->ctx));
  app->resize(1100, 1400);
  app->show();
  c->nav.go("settings");
  ASSERT_TRUE(spin([&] { return live(app.get(), "update_restart") != nullptr; }));
  click(live(app.get(), "update_restart"));
  ASSERT_TRUE(spin([&] { return window.calls.contains("destroy"); }));
  QFile f(log);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QStringList applied = QString::fromUtf8(f.readAll()).split('\n').filter("--app-update-apply");
  EXPECT_EQ(applied, QStringList{"--app-update-apply --wait-pid " + QString::number(QCoreApplication::applicationPid())});
}

// The licences page fits the window, its Close button inside it; its list shows every component's name
// whole (wrapped where the column is narrow) and, where the window has room, a good part of the list.
TEST_F(Screens, LicencesPageFitsTheWindowWithWholeNames) {
  qputenv("ZELK_TEST_MODE", "1");
  for (const QSize window : {QSize(500, 700), QSize(500, 500), QSize(1100, 800), QSize(1280, 720)}) {
    SCOPED_TRACE(window.width() * 10000 + window.height());
    QWidget win;
    auto* screen = showSettings(win, nullptr, window.height());
    win.resize(window);
    screen->resize(window);
    screen->openLicenses();
    // The page is laid out over a few passes of the loop, however long each waits for a core.
    spin([&] {
      auto* p = live(&win, "licenses_page");
      auto* c = live(&win, "licenses_close");
      return p && c && win.rect().contains(QRect(c->mapTo(&win, QPoint(0, 0)), c->size())) &&
             win.rect().contains(QRect(p->mapTo(&win, QPoint(0, 0)), p->size()));
    });
    testing::animationsEnded(&win);
    auto* page = live(&win, "licenses_page");
    auto* close = live(&win, "licenses_close");
    ASSERT_TRUE(page && close);
    const QRect shown = QRect(close->mapTo(&win, QPoint(0, 0)), close->size());
    EXPECT_TRUE(win.rect().contains(shown)) << shown.x() << "," << shown.y();
    EXPECT_TRUE(win.rect().contains(QRect(page->mapTo(&win, QPoint(0, 0)), page->size())));
    if (window.width() >= 700 && window.height() >= 800) {
      EXPECT_EQ(page->size(), QSize(720, 760));
    }
    // Nothing of the page is squeezed below its least size, the list and the texts included.
    for (const char* part : {"licenses_list", "licenses_text"}) {
      QWidget* w = live(&win, part);
      ASSERT_TRUE(w) << part;
      EXPECT_GE(w->height(), 60) << part;
    }
    EXPECT_GE(page->height(), page->minimumSizeHint().height());
    auto* list = live<QTreeWidget>(&win, "licenses_list");
    ASSERT_TRUE(list);
    spin([&] { return list->visualRect(list->model()->index(0, 0)).height() > 0; });
    int whole = 0;
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
      const QModelIndex at = list->model()->index(row, 0);
      const QRect cell = list->visualRect(at);
      const QString name = list->topLevelItem(row)->text(0);
      // The view's text margins: the focus frame's and one pixel each side.
      const int margin = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
      const QRect text = list->fontMetrics().boundingRect(QRect(0, 0, cell.width() - margin, 100000),
                                                          Qt::TextWordWrap, name);
      EXPECT_LE(text.height(), cell.height()) << name.toStdString();
      EXPECT_LE(text.width(), cell.width() - margin) << name.toStdString();
      whole += cell.top() >= 0 && cell.bottom() < list->viewport()->height();
    }
    // Wide, the names wrap little; narrow, more lines each.
    if (window.height() >= 700) {
      EXPECT_GE(whole, window.width() >= 1000 ? 10 : 6) << "rows in view";
    }
    click(close);
  }
}

TEST_F(Screens, TestModeLeavesOutTheComputerRows) {
  qputenv("ZELK_TEST_MODE", "1");
  QWidget win;
  showSettings(win, nullptr);
  EXPECT_TRUE(live(&win, "language"));
  EXPECT_FALSE(live(&win, "autostart"));
  EXPECT_FALSE(live(&win, "wol_row"));
  EXPECT_FALSE(live(&win, "update_row"));
}

TEST_F(Screens, WelcomeOnFirstRunOnly) {
  int done = 0;
  QWidget win;
  win.resize(800, 700);
  auto* welcome = new WelcomeScreen(*c->ctx, [&] { ++done; }, &win);
  welcome->resize(win.size());
  win.show();
  // A German desktop: German is chosen and shown.
  EXPECT_TRUE(live(&win, "welcome_lang_de")->property("selected").toBool());
  EXPECT_EQ(live<QLabel>(&win, "welcome_title")->text(), S("de").t("welcome_title"));
  // The tapped tile stays and changes its colours over 200 ms: halfway there it is neither the old look
  // nor the new one.
  QPointer<QWidget> english = live(&win, "welcome_lang_en");
  const auto fill = [&] { return english->grab().toImage().pixelColor(8, english->height() / 2); };
  const QColor before = fill();
  // The animation runs on a clock the test steps, so a slow machine cannot skip the halfway look.
  testing::SteppedClock clock;
  clock.install();
  click(english);
  EXPECT_EQ(c->settings->language(), QString("en"));
  ASSERT_TRUE(english) << "the tile was made again, so its change is not animated";
  ASSERT_TRUE(clock.waitTillRunning());
  clock.step(100);
  const QColor midway = fill();
  clock.step(200);
  const QColor after = fill();
  clock.uninstall();
  EXPECT_NE(before, after);
  EXPECT_NE(midway, before);
  EXPECT_NE(midway, after);
  EXPECT_EQ(live<QLabel>(&win, "welcome_title")->text(), "Welcome to zelk Remote");
  EXPECT_TRUE(live(&win, "welcome_lang_en")->property("selected").toBool());
  EXPECT_FALSE(live(&win, "welcome_lang_de")->property("selected").toBool());

  click(live(&win, "welcome_continue"));
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(c->settings->onboarded());
  // The one-time autostart question follows; a yes writes the entry. With no notification area the app
  // comes up in a window at sign-in, which the question says, as the settings row does.
  ASSERT_TRUE(spin([&] { return live(&win, "confirm_ok") != nullptr; }, 20000));
  ASSERT_NE(live<QLabel>(&win, "confirm_message"), nullptr);
  EXPECT_EQ(live<QLabel>(&win, "confirm_message")->text(), S::of().t("autostart_ask_window"));
  click(live(&win, "confirm_ok"));
  EXPECT_TRUE(QFile::exists(Autostart::path()));
  EXPECT_TRUE(c->settings->autostartAsked());

  // Stored for the next start: the root goes straight to the app, and the question never comes again.
  auto again = AppSettings::load();
  EXPECT_TRUE(again->onboarded());
  EXPECT_EQ(again->language(), QString("en"));
  QFile::remove(Autostart::path());
  auto* second = new WelcomeScreen(*c->ctx, [&] { ++done; }, &win);
  second->show();
  click(live(second, "welcome_continue"));
  testing::spinFor(900);
  EXPECT_FALSE(live(&win, "confirm_ok"));
}

TEST_F(Screens, ContinueStoresTheLanguageShown) {
  QWidget win;
  win.resize(800, 700);
  bool done = false;
  auto* welcome = new WelcomeScreen(*c->ctx, [&] { done = true; }, &win);
  welcome->resize(win.size());
  win.show();
  qputenv("ZELK_TEST_MODE", "1");
  click(live(&win, "welcome_continue"));
  EXPECT_TRUE(done);
  EXPECT_EQ(c->settings->language(), QString("de"));
}

TEST_F(Screens, Screenshots) {
  if (qEnvironmentVariable("ZELK_SCREENSHOT_DIR").isEmpty()) GTEST_SKIP() << "screenshots only on request";
  // Outside test mode, so every row is there: an updater that found nothing newer, one network card.
  AppUpdater updater(agent("echo '{\"installed\":true,\"available\":null,\"ready\":null}'"));
  updater.check();
  ASSERT_TRUE(spin([&] { return updater.state() == UpdateState::upToDate; }));
  c->host.status = QJsonDocument::fromJson(R"({"wol":[{"mac":"3C:52:82:1A:9F:04"}]})").object();
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    applyTheme(testing::uiApp(), buildTheme(b));
    const QString suffix = b == Brightness::light ? "light" : "dark";
    for (const char* lang : {"en", "tr", "de"}) {
      if (b == Brightness::dark && QLatin1String(lang) != QLatin1String("en")) continue;
      S::setLanguage(lang);
      QWidget win;
      showSettings(win, &updater, 1320);
      spin([&] { return live(&win, "wol_enable") != nullptr && live(&win, "autostart")->isEnabled(); });
      testing::spinFor(50);
      testing::screenshot(win, QStringLiteral("settings_%1_%2").arg(suffix, lang));
    }
  }
  applyTheme(testing::uiApp(), buildTheme(Brightness::light));
}

}  // namespace
}  // namespace zelk::app
