// The whole app in a real window under Xvfb with openbox, against the real agent in direct mode: while a
// session is connected the language and the theme change, and every screen follows at once (texts,
// tooltips, the colours of tabs, buttons and banners) without ending the session. Then the window's close
// on a desktop without a notification area: it asks about the connected session and ends the app.
#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "core/address_book.hpp"
#include "core/app_update.hpp"
#include "core/host_api.hpp"
#include "core/host_controller.hpp"
#include "core/open_sessions.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/strings.hpp"
#include "core/thumbs.hpp"
#include "ui/home/home_nav.hpp"
#include "ui/home/home_screen.hpp"
#include "ui/session/session_screen.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/shell/app_parts.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/desktop_shell_qt.hpp"
#include "ui/shell/zelk_app.hpp"
#include "ui/views/theme.hpp"
#include "whole_app.hpp"

namespace zelk::app {
namespace {

using testing::live;
using testing::whole::Globals;
using testing::whole::press;
using testing::whole::spinUntil;

constexpr int kDirectPort = 21128;
constexpr int kApiPort = 21129;
const char* const kToken = "looksTokenA1b2C3d4E5f6G7h8I9j0kLmN";
const char* const kPassword = "gorunum-sifresi-9";

void settle(int ms = 300) { spinUntil([] { return false; }, ms); }

// The shown widget of that name once it shows (a rebuilt view shows its new widgets once idle), or none.
QWidget* shown(QWidget* root, const QString& name) {
  QWidget* w = nullptr;
  spinUntil([&] { return (w = live(root, name)) != nullptr; }, 20000);
  return w;
}

// The contrast ratio of two colours as WCAG defines it (1 to 21).
double contrast(QRgb a, QRgb b) {
  auto lum = [](QRgb c) {
    auto ch = [](int v) {
      const double s = v / 255.0;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * ch(qRed(c)) + 0.7152 * ch(qGreen(c)) + 0.0722 * ch(qBlue(c));
  };
  double la = lum(a), lb = lum(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

// How well what `w` draws stands out in the window's picture: the commonest colour of its area is taken
// as the background, the colour farthest from it as the ink of its text. `inset` leaves a button's
// border out.
double inkContrast(const QImage& shot, QWidget* window, QWidget* w, int inset = 0) {
  const QRect r = QRect(w->mapTo(window, QPoint(0, 0)), w->size())
                      .adjusted(inset, inset, -inset, -inset)
                      .intersected(shot.rect());
  std::map<QRgb, int> counts;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) ++counts[shot.pixel(x, y) | 0xFF000000u];
  if (counts.empty()) return 0;
  QRgb bg = counts.begin()->first;
  for (const auto& [c, n] : counts)
    if (n > counts[bg]) bg = c;
  double best = 1;
  for (const auto& [c, n] : counts) best = std::max(best, contrast(c, bg));
  return best;
}

// Every shown text of `page` stands out from what it is drawn on; lists those that do not.
QStringList faintTexts(QWidget* window, QWidget* page, double least = 3.0) {
  const QImage shot = window->grab().toImage();
  QStringList faint;
  for (QLabel* l : page->findChildren<QLabel*>()) {
    // Wholly in sight only: a label cut by the edge of its page may show no ink at all.
    if (!l->isVisible() || l->text().trimmed().isEmpty() || l->visibleRegion().boundingRect() != l->rect()) continue;
    const double c = inkContrast(shot, window, l);
    if (c < least) faint << QStringLiteral("%1 \"%2\" %3").arg(l->objectName(), l->text().left(30)).arg(c, 0, 'f', 2);
  }
  return faint;
}

TEST(LiveLooks, ThemeAndLanguageFollowWhileConnectedAndTheCloseEndsTheApp) {
  ASSERT_TRUE(qEnvironmentVariableIsSet("DISPLAY")) << "needs with-xvfb";
  ASSERT_FALSE(qEnvironmentVariableIsSet("ZELK_TEST_MODE"));
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = testing::whole::setUpHome(tmp);
  QApplication& qapp = testing::uiApp();

  // ---- the agent: direct mode, its local API, a known permanent password ----
  testing::whole::DirectAgent agent(dir, "LOOKS-PC", dir + "/xdg/ZelkRemote");
  ASSERT_EQ(agent.start(kDirectPort, kApiPort, QLatin1String(kToken), QLatin1String(kPassword)), QString());
  auto hostSession = [&] { return agent.inSession(); };

  // ---- the app as the runner's library makes it: its window, the desktop shell, the root view ----
  Globals g;
  g.settings->setOnboarded(true);
  g.settings->setAutostartAsked(true);
  g.settings->setLanguage(QStringLiteral("en"));
  g.settings->setTheme(QStringLiteral("light"));
  QtStartupUi ui;
  DesktopShell shell(*g.settings, AppUpdater::instance());
  ui.shell = &shell;
  shell.init({}, ui.tray(), ui.window());
  ASSERT_FALSE(shell.trayShown()) << "Xvfb with openbox has no notification area";
  shell.confirmQuit = [&](std::function<void(bool)> answer) {
    confirmEndSessions(ui.mainWindow(), g.sessions, *g.book, std::move(answer));
  };
  ZelkAppParts parts = appParts(AppUpdater::instance(), [&shell] { return &shell; });
  parts.applyTheme = [&qapp](const QString& choice) {
    applyTheme(qapp, buildTheme(choice == QLatin1String("dark") ? Brightness::dark : Brightness::light));
  };
  QWidget* window = ui.mainWindow();
  QPointer<ZelkApp> root = new ZelkApp(g.ctx, std::move(parts), window);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(root);
  window->resize(1280, 720);
  shell.show();
  ASSERT_TRUE(spinUntil([&] { return window->isVisible() && live(window, QStringLiteral("connect_card")); }, 20000));
  auto* appShell = live<AppShell>(window, QStringLiteral("app_shell"));
  ASSERT_NE(appShell, nullptr);

  // ---- a session, connected through the connect card and the password dialog ----
  const QString address = QStringLiteral("127.0.0.1:%1").arg(kDirectPort);
  QTest::keyClicks(live<QLineEdit>(window, QStringLiteral("partner_id")), address);
  ASSERT_TRUE(press(window, QStringLiteral("partner_connect")));
  ASSERT_TRUE(spinUntil([&] { return live(window, QStringLiteral("password")) != nullptr; }, 20000));
  QTest::keyClicks(live<QLineEdit>(window, QStringLiteral("password")), QString::fromLatin1(kPassword));
  ASSERT_TRUE(press(window, QStringLiteral("pw_ok")));
  ASSERT_EQ(g.sessions.sessions().size(), 1);
  const int tab = g.sessions.sessions().first().id;
  auto* screen = qobject_cast<SessionScreen*>(appShell->sessionScreen(tab));
  ASSERT_NE(screen, nullptr);
  RemoteSession* session = screen->session();
  ASSERT_TRUE(spinUntil([&] { return session->state() == SessionState::connected; }, 90000)) << int(session->state());
  ASSERT_TRUE(spinUntil([&] { return g.sessions.sessions().first().hostName == QStringLiteral("LOOKS-PC"); }, 20000));
  auto stillConnected = [&] {
    return appShell->sessionScreen(tab) == screen && screen->session() == session &&
           session->state() == SessionState::connected && hostSession() == true;
  };

  // The texts that stayed in the old language before (the sidebar, the session toolbar's tooltips,
  // the Retry label, the title bar's tooltips) and a few more, all in `language`.
  auto expectTexts = [&](const QString& language) {
    SCOPED_TRACE(language.toStdString());
    settle();
    const S s(language);
    for (const auto& [item, key] : {std::pair{"nav_home", "nav_home"}, std::pair{"nav_devices", "nav_devices"},
                                    std::pair{"nav_access", "nav_remote_access"}, std::pair{"nav_settings", "tab_settings"}}) {
      QWidget* w = shown(window, QLatin1String(item));
      ASSERT_NE(w, nullptr) << item;
      EXPECT_EQ(w->accessibleName(), s.t(QLatin1String(key))) << item;
    }
    QWidget* homeTab = shown(window, QStringLiteral("tab_home"));
    ASSERT_NE(homeTab, nullptr);
    EXPECT_EQ(homeTab->findChild<QLabel*>(QStringLiteral("tab_label"))->text(), s.t(QStringLiteral("nav_home")));
    QWidget* closeTab = shown(window, QStringLiteral("tab_close_%1").arg(tab));
    ASSERT_NE(closeTab, nullptr);
    EXPECT_EQ(closeTab->toolTip(), s.t(QStringLiteral("disconnect")));
    for (const auto& [button, key] : {std::pair{"session_disconnect", "disconnect"}, std::pair{"session_home", "home_keep_open"},
                                      std::pair{"special_keys_toggle", "special_keys"}, std::pair{"send_file", "send_file"},
                                      std::pair{"hide_toolbar", "hide_toolbar"}, std::pair{"show_toolbar", "show_toolbar"},
                                      std::pair{"audio_toggle", "sound_off"}}) {
      auto* b = screen->findChild<QAbstractButton*>(QLatin1String(button));
      ASSERT_NE(b, nullptr) << button;
      EXPECT_EQ(b->toolTip(), s.t(QLatin1String(key))) << button;
    }
    EXPECT_EQ(screen->findChild<QPushButton*>(QStringLiteral("session_retry"))->text(), s.t(QStringLiteral("retry")));
    for (const auto& [button, key] : {std::pair{"win_min", "win_minimize"}, std::pair{"win_max", "win_maximize"},
                                      std::pair{"win_close", "win_close"}}) {
      QWidget* b = shown(window, QLatin1String(button));
      ASSERT_NE(b, nullptr) << button;
      EXPECT_EQ(b->toolTip(), s.t(QLatin1String(key))) << button;
    }
    if (QLabel* title = live<QLabel>(window, QStringLiteral("settings_title"))) {
      EXPECT_EQ(title->text(), s.t(QStringLiteral("tab_settings")));
    }
  };
  // A page that has just come fades in; it is judged once it is wholly there.
  auto pageShown = [&] {
    EXPECT_TRUE(spinUntil([&] {
      QWidget* page = appShell->homeScreen() ? appShell->homeScreen()->page() : nullptr;
      return page && page->isVisible() && !page->graphicsEffect();
    }, 20000));
    EXPECT_TRUE(testing::animationsEnded(window, 20000));
    settle(200);
  };
  // The colours: the selected Home tab against the page it joins, the three theme buttons, and every
  // shown text of each home page (the host panel with its warning banner among them).
  auto expectColours = [&](const char* theme) {
    SCOPED_TRACE(theme);
    pageShown();
    // A rebuilt strip shows its new tabs once idle.
    QWidget* homeTab = shown(window, QStringLiteral("tab_home"));
    ASSERT_NE(homeTab, nullptr);
    QWidget* homeLabel = homeTab->findChild<QLabel*>(QStringLiteral("tab_label"));
    ASSERT_NE(homeLabel, nullptr);
    QList<QWidget*> themes;
    for (const char* b : {"theme_system", "theme_light", "theme_dark"}) {
      themes << shown(window, QLatin1String(b));
      ASSERT_NE(themes.last(), nullptr) << b;
    }
    const QImage shot = window->grab().toImage();
    EXPECT_GE(inkContrast(shot, window, homeLabel), 4.5) << "the selected Home tab";
    for (QWidget* w : themes) EXPECT_GE(inkContrast(shot, window, w, 4), 4.5) << w->objectName().toStdString();
    for (const char* page : {"settings", "home", "devices", "access"}) {
      ASSERT_TRUE(press(window, QStringLiteral("nav_") + QLatin1String(page)));
      pageShown();
      EXPECT_EQ(faintTexts(window, appShell->homeScreen()), QStringList()) << page;
    }
    ASSERT_TRUE(press(window, QStringLiteral("nav_settings")));
    pageShown();
  };

  // ---- English and light at first, on the settings page ----
  ASSERT_TRUE(press(window, QStringLiteral("tab_home")));
  ASSERT_TRUE(press(window, QStringLiteral("nav_settings")));
  ASSERT_TRUE(spinUntil([&] { return live(window, QStringLiteral("settings_title")) != nullptr; }, 20000));
  expectTexts(QStringLiteral("en"));
  expectColours("light");

  // ---- German, chosen in the settings, while the session stays connected ----
  {
    auto* box = qobject_cast<QComboBox*>(shown(window, QStringLiteral("language")));
    ASSERT_NE(box, nullptr);
    testing::choose(box, QStringLiteral("de"));
  }
  settle();
  expectTexts(QStringLiteral("de"));
  EXPECT_TRUE(stillConnected());

  // ---- dark ----
  ASSERT_TRUE(press(window, QStringLiteral("theme_dark")));
  ASSERT_TRUE(spinUntil([] { return Theme::current().brightness == Brightness::dark; }, 20000));
  expectColours("dark");
  expectTexts(QStringLiteral("de"));
  EXPECT_TRUE(stillConnected());

  // ---- Turkish, then light again ----
  {
    auto* box = qobject_cast<QComboBox*>(shown(window, QStringLiteral("language")));
    ASSERT_NE(box, nullptr);
    testing::choose(box, QStringLiteral("tr"));
  }
  settle();
  expectTexts(QStringLiteral("tr"));
  ASSERT_TRUE(press(window, QStringLiteral("theme_light")));
  ASSERT_TRUE(spinUntil([] { return Theme::current().brightness == Brightness::light; }, 20000));
  expectColours("light");
  expectTexts(QStringLiteral("tr"));
  EXPECT_TRUE(stillConnected());

  // The session's own screen shows its toolbar, its session unchanged.
  ASSERT_TRUE(press(window, QStringLiteral("tab_%1").arg(tab)));
  ASSERT_TRUE(spinUntil([&] { return live(screen, QStringLiteral("session_toolbar")) != nullptr; }, 20000));
  EXPECT_TRUE(stillConnected());

  // ---- the window's close without a notification area: asked about, declined, then agreed ----
  ASSERT_TRUE(press(window, QStringLiteral("win_close")));
  ASSERT_TRUE(spinUntil([&] { return live(window, QStringLiteral("confirm_ok")) != nullptr; }, 20000))
      << "the close did not ask about the connected session";
  EXPECT_TRUE(window->isVisible()) << "hidden, with nothing to bring it back";
  EXPECT_TRUE(testing::shownTexts(window).contains(QStringLiteral("LOOKS-PC")));
  // It says that the app quits, not only that the session ends.
  EXPECT_TRUE(testing::shownTexts(window).contains(S::of().t(QStringLiteral("quit_confirm"))));
  EXPECT_EQ(live<QPushButton>(window, QStringLiteral("confirm_ok"))->text(), S::of().t(QStringLiteral("tray_quit")));
  ASSERT_TRUE(press(window, QStringLiteral("confirm_cancel")));
  settle();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(stillConnected());
  ASSERT_TRUE(press(window, QStringLiteral("win_close")));
  ASSERT_TRUE(spinUntil([&] { return live(window, QStringLiteral("confirm_ok")) != nullptr; }, 20000));
  QTimer::singleShot(0, [window] { testing::click(live(window, QStringLiteral("confirm_ok"))); });
  QTimer::singleShot(60000, [] { QCoreApplication::exit(2); });
  EXPECT_EQ(QApplication::exec(), 0) << "the app did not end";
  EXPECT_FALSE(window->isVisible());

  delete root;
  EXPECT_TRUE(agent.process->running());
}

}  // namespace
}  // namespace zelk::app
