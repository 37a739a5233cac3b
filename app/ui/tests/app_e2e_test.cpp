// The whole app as a person uses it, against the real agent in direct mode on the namespace's loopback:
// first run, the app shell, a connection typed into the connect card with a remembered password, the
// remote picture, the address book, closing the tab, and connecting again from the device card. The app
// is built from the same parts as the runner's library, outside test mode, and draws offscreen; the agent
// captures the Xvfb display, whose root has a known colour.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>


#include "core/address_book.hpp"
#include "core/app_update.hpp"
#include "core/host_api.hpp"
#include "core/host_controller.hpp"
#include "core/open_sessions.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/strings.hpp"
#include "core/thumbs.hpp"
#include "core/video.hpp"
#include "ui/home/home_nav.hpp"
#include "ui/session/session_screen.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/shell/app_parts.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/zelk_app.hpp"
#include "ui/views/theme.hpp"
#include "whole_app.hpp"

namespace zelk::app {
namespace {

using testing::live;
using testing::whole::Globals;
using testing::whole::press;
using testing::whole::spinUntil;

constexpr int kDirectPort = 21118;
constexpr int kApiPort = 21119;
const char* const kToken = "appE2eTokenA1b2C3d4E5f6G7h8I9j0kL";
const char* const kPassword = "uygulama-sifresi-7";
const QRgb kRoot = 0x2e8b57;

bool near(QRgb a, QRgb b, int tol) {
  return std::abs(qRed(a) - qRed(b)) <= tol && std::abs(qGreen(a) - qGreen(b)) <= tol &&
         std::abs(qBlue(a) - qBlue(b)) <= tol;
}

TEST(AppE2e, FirstRunConnectRememberCloseAndReconnect) {
  // The app draws offscreen, so the agent does not capture it back.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ASSERT_TRUE(qEnvironmentVariableIsSet("DISPLAY")) << "needs with-xvfb";
  ASSERT_FALSE(qEnvironmentVariableIsSet("ZELK_TEST_MODE"));
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = testing::whole::setUpHome(tmp);
  testing::uiApp();

  // The desktop the agent shows: a bare root of a known colour.
  ASSERT_EQ(QProcess::execute(QStringLiteral("xsetroot"), {QStringLiteral("-solid"), QColor(kRoot).name()}), 0);

  // The agent: direct mode, its local API, a known permanent password.
  testing::whole::DirectAgent agent(dir, "E2E-PC", dir + "/xdg/ZelkRemote");
  ASSERT_EQ(agent.start(kDirectPort, kApiPort, QLatin1String(kToken), QLatin1String(kPassword)), QString());
  auto hostStatus = [&] { return agent.status(); };
  // Asked until it holds: on a busy machine one status request may go unanswered within the app's limit.
  auto hostInSession = [&] {
    return spinUntil([&] {
      const auto s = hostStatus();
      return s && s->value(QStringLiteral("session")).isObject();
    }, 30000);
  };
  auto hostIdle = [&] {
    const auto s = hostStatus();
    return s && s->value(QStringLiteral("session")).isNull();
  };

  // ---- the app as the runner's library builds it, with fresh settings ----
  Globals g;
  ASSERT_FALSE(g.settings->onboarded());
  ZelkAppParts parts = appParts(AppUpdater::instance(), [] { return nullptr; });
  parts.applyTheme = [](const QString& choice) {
    applyTheme(testing::uiApp(), buildTheme(choice == QLatin1String("dark") ? Brightness::dark : Brightness::light));
  };
  QWidget window;
  window.resize(1280, 720);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  QPointer<ZelkApp> root = new ZelkApp(g.ctx, std::move(parts), &window);
  layout->addWidget(root);
  window.show();

  // ---- first run: the welcome screen with its title bar; English; Continue ----
  ASSERT_TRUE(root->showingWelcome());
  ASSERT_NE(live(&window, QStringLiteral("welcome_screen")), nullptr);
  EXPECT_NE(live(&window, QStringLiteral("title_bar")), nullptr);
  ASSERT_TRUE(press(&window, QStringLiteral("welcome_lang_en")));
  ASSERT_TRUE(spinUntil([&] { return g.settings->language() == QStringLiteral("en"); }));
  spinUntil([] { return false; }, 300);
  ASSERT_TRUE(press(&window, QStringLiteral("welcome_continue")));
  ASSERT_TRUE(spinUntil([&] { return live(&window, QStringLiteral("app_shell")) != nullptr; }));
  EXPECT_TRUE(g.settings->onboarded());
  EXPECT_FALSE(root->showingWelcome());
  auto* shell = live<AppShell>(&window, QStringLiteral("app_shell"));
  ASSERT_NE(shell, nullptr);
  EXPECT_NE(shell->titleBar(), nullptr);
  // The one-time autostart question follows; "not now" leaves the computer as it was.
  ASSERT_TRUE(spinUntil([&] { return live(&window, QStringLiteral("confirm_cancel")) != nullptr; }, 20000))
      << "no autostart question";
  ASSERT_TRUE(press(&window, QStringLiteral("confirm_cancel")));
  EXPECT_TRUE(g.settings->autostartAsked());
  ASSERT_TRUE(spinUntil([&] { return live(&window, QStringLiteral("confirm_cancel")) == nullptr; }, 20000));
  spinUntil([] { return false; }, 700);
  EXPECT_EQ(live(&window, QStringLiteral("confirm_cancel")), nullptr) << "asked twice";
  // The home: the connect card beside this computer's access card, which finds the running agent and
  // shows its one-time password.
  ASSERT_NE(live(&window, QStringLiteral("connect_card")), nullptr);
  EXPECT_TRUE(spinUntil([&] { return g.hostCtl.phase == HostPhase::running; }, 30000));
  auto accessCardShowsPassword = [&] {
    return spinUntil([&] {
      const auto st = hostStatus();
      auto* shown = live<QLabel>(&window, QStringLiteral("host_temp_pw"));
      return st && shown && !shown->text().isEmpty() &&
             shown->text() == st->value(QStringLiteral("temp_password")).toString();
    }, 30000);
  };
  EXPECT_TRUE(accessCardShowsPassword());
  EXPECT_NE(live(&window, QStringLiteral("empty_state")), nullptr);

  // ---- the other pages show the real screens: remote access, settings, then home again ----
  for (const auto& step : {std::pair{"access", "host_panel"}, std::pair{"settings", "settings_screen"},
                           std::pair{"home", "connect_card"}}) {
    // Named, not bound: the wait's lambda captures the name, which clang 14 refuses for a binding.
    const char* const page = step.first;
    const char* const shown = step.second;
    ASSERT_TRUE(press(&window, QStringLiteral("nav_") + QLatin1String(page)));
    EXPECT_TRUE(spinUntil([&] { return live(&window, QLatin1String(shown)) != nullptr; }, 20000)) << page;
  }
  // The page's fade-in and the new sidebar's showing run on the event loop, on the real clock.
  EXPECT_TRUE(testing::animationsEnded(&window, 20000));
  // The one-time password is drawn, not only set, on the page that came back.
  {
    QLabel* pw = nullptr;
    int ink = 0;
    spinUntil([&] {
      pw = live<QLabel>(&window, QStringLiteral("host_temp_pw"));
      if (!pw) return false;
      const QImage img = window.grab().toImage();
      const QRect r(pw->mapTo(&window, QPoint(0, 0)), pw->size());
      ink = 0;
      for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ink += qGray(img.pixel(x, y)) < 100;
      return ink > 100;
    }, 20000);
    ASSERT_NE(pw, nullptr);
    EXPECT_GT(ink, 100) << "the password " << pw->text().toStdString() << " is not drawn";
  }

  // ---- the connect card: the address, then the password dialog with "remember" ----
  const QString address = QStringLiteral("127.0.0.1:%1").arg(kDirectPort);
  auto* field = live<QLineEdit>(&window, QStringLiteral("partner_id"));
  ASSERT_NE(field, nullptr);
  QTest::keyClicks(field, address);
  ASSERT_TRUE(press(&window, QStringLiteral("partner_connect")));
  ASSERT_TRUE(spinUntil([&] { return live(&window, QStringLiteral("password")) != nullptr; }, 20000));
  EXPECT_TRUE(g.sessions.sessions().isEmpty());
  QTest::keyClicks(live<QLineEdit>(&window, QStringLiteral("password")), QString::fromLatin1(kPassword));
  auto* remember = live<QCheckBox>(&window, QStringLiteral("remember"));
  ASSERT_NE(remember, nullptr);
  EXPECT_FALSE(remember->isChecked());
  // On the box itself: the row is wider than its text.
  QTest::mouseClick(remember, Qt::LeftButton, {}, QPoint(8, remember->height() / 2));
  EXPECT_TRUE(remember->isChecked());
  ASSERT_TRUE(press(&window, QStringLiteral("pw_ok")));

  // ---- a session tab opens, shows its screen and the remote picture ----
  ASSERT_EQ(g.sessions.sessions().size(), 1);
  const int tab = g.sessions.sessions().first().id;
  EXPECT_EQ(g.sessions.selected(), tab);
  auto* screen = qobject_cast<SessionScreen*>(shell->sessionScreen(tab));
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(spinUntil([&] { return screen->isVisible(); }, 20000));
  RemoteSession* s = screen->session();
  ASSERT_TRUE(spinUntil([&] { return s->state() == SessionState::connected; }, 90000)) << int(s->state());
  EXPECT_TRUE(hostInSession());
  ASSERT_TRUE(spinUntil([&] { return s->renderer()->videoWidth() == 1920; }, 60000));
  QWidget* view = live(screen, QStringLiteral("session_view"));
  ASSERT_NE(view, nullptr);
  QRgb left = 0, right = 0;
  // Away from the middle, where the remote pointer stands.
  EXPECT_TRUE(spinUntil([&] {
    const QImage img = view->grab().toImage();
    left = img.pixel(img.width() * 3 / 10, img.height() * 3 / 10);
    right = img.pixel(img.width() * 7 / 10, img.height() * 7 / 10);
    return near(left, kRoot, 24) && near(right, kRoot, 24);
  }, 60000)) << std::hex << left << " " << right;
  // The tab in the title bar, in sight beside the home tab, named by the agent's computer name once
  // connected.
  ASSERT_NE(live(&window, QStringLiteral("tab_%1").arg(tab)), nullptr);
  EXPECT_TRUE(spinUntil([&] {
    QWidget* t = live(&window, QStringLiteral("tab_%1").arg(tab));
    return t && t->visibleRegion().boundingRect().width() == t->width();
  }, 20000)) << "the session's tab is cut off";
  EXPECT_TRUE(spinUntil([&] {
    return live(&window, QStringLiteral("tab_%1").arg(tab))->findChild<QLabel*>(QStringLiteral("tab_label"))->text() ==
           QStringLiteral("E2E-PC");
  }, 20000));
  spinUntil([] { return false; }, 300);

  // ---- the address book has the computer, with its password ----
  const std::optional<SavedComputer> saved = g.book->find(address);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->hostName, QStringLiteral("E2E-PC"));
  EXPECT_TRUE(saved->hasPassword);

  // ---- the keyboard out of the session: Ctrl+Alt+Home puts it on the toolbar and Escape back on the
  // picture; from the toolbar, Tab goes on to the session's tab and Home's, and Space there opens Home ----
  {
    auto keyToFocused = [&](int qtKey, quint32 scan, Qt::KeyboardModifiers mods, bool down = true, bool up = true) {
      QWidget* to = window.focusWidget();
      if (!to) return false;
      if (down) {
        QKeyEvent e(QEvent::KeyPress, qtKey, mods, scan, 0, 0);
        QCoreApplication::sendEvent(to, &e);
      }
      if (up) {
        QKeyEvent e(QEvent::KeyRelease, qtKey, mods, scan, 0, 0);
        QCoreApplication::sendEvent(window.focusWidget() ? window.focusWidget() : to, &e);
      }
      return true;
    };
    auto chord = [&] {
      const Qt::KeyboardModifiers ctrlAlt = Qt::ControlModifier | Qt::AltModifier;
      return keyToFocused(Qt::Key_Control, 37, Qt::ControlModifier, true, false) &&
             keyToFocused(Qt::Key_Alt, 64, ctrlAlt, true, false) && keyToFocused(Qt::Key_Home, 110, ctrlAlt) &&
             keyToFocused(Qt::Key_Alt, 64, Qt::ControlModifier, false, true) &&
             keyToFocused(Qt::Key_Control, 37, Qt::NoModifier, false, true);
    };
    auto focusedName = [&] { return window.focusWidget() ? window.focusWidget()->objectName() : QStringLiteral("nothing"); };
    ASSERT_TRUE(spinUntil([&] { return window.focusWidget() == view; }, 20000)) << focusedName().toStdString();
    ASSERT_TRUE(chord());
    EXPECT_EQ(focusedName(), QStringLiteral("session_disconnect"));
    ASSERT_TRUE(keyToFocused(Qt::Key_Escape, 9, Qt::NoModifier));
    EXPECT_EQ(window.focusWidget(), view);
    ASSERT_TRUE(chord());
    QStringList passed;
    for (int presses = 0; presses < 40 && focusedName() != QStringLiteral("tab_home"); ++presses) {
      ASSERT_TRUE(keyToFocused(Qt::Key_Tab, 23, Qt::NoModifier));
      passed << focusedName();
      ASSERT_NE(window.focusWidget(), view) << "Tab gave the keyboard back to the remote computer";
    }
    ASSERT_EQ(focusedName(), QStringLiteral("tab_home")) << passed.join(QStringLiteral(" ")).toStdString();
    // Along the toolbar first.
    EXPECT_TRUE(passed.contains(QStringLiteral("send_file"))) << passed.join(QStringLiteral(" ")).toStdString();
    ASSERT_TRUE(keyToFocused(Qt::Key_Space, 65, Qt::NoModifier));
    ASSERT_TRUE(spinUntil([&] { return !g.sessions.selected().has_value(); }, 20000));
    EXPECT_EQ(focusedName(), QStringLiteral("tab_home"));
    // Back to the session by the keyboard: its tab, then Space.
    ASSERT_TRUE(keyToFocused(Qt::Key_Tab, 23, Qt::NoModifier));
    EXPECT_EQ(focusedName(), QStringLiteral("tab_%1").arg(tab));
    ASSERT_TRUE(keyToFocused(Qt::Key_Space, 65, Qt::NoModifier));
    ASSERT_TRUE(spinUntil([&] { return g.sessions.selected() == tab && window.focusWidget() == view; }, 20000))
        << focusedName().toStdString();
  }
  ASSERT_TRUE(press(&window, QStringLiteral("tab_home")));
  ASSERT_TRUE(spinUntil([&] { return !g.sessions.selected().has_value(); }, 20000));
  EXPECT_TRUE(s->state() == SessionState::connected) << "the hidden tab keeps its session";
  ASSERT_TRUE(press(&window, QStringLiteral("nav_devices")));
  ASSERT_TRUE(spinUntil([&] { return live(&window, QStringLiteral("board_") + address) != nullptr; }, 20000));
  QWidget* card = live(&window, QStringLiteral("board_") + address);
  EXPECT_NE(card->findChild<QWidget*>(QStringLiteral("badge_password")), nullptr);
  EXPECT_NE(card->findChild<QWidget*>(QStringLiteral("badge_session")), nullptr);

  // ---- closing the tab asks first while connected; the answer ends the session on the agent ----
  ASSERT_TRUE(press(&window, QStringLiteral("tab_") + QString::number(tab)));
  ASSERT_TRUE(spinUntil([&] { return g.sessions.selected() == tab; }, 20000));
  ASSERT_TRUE(press(&window, QStringLiteral("tab_close_%1").arg(tab)));
  ASSERT_TRUE(spinUntil([&] { return live(&window, QStringLiteral("confirm_ok")) != nullptr; }, 20000));
  EXPECT_EQ(g.sessions.sessions().size(), 1);
  ASSERT_TRUE(press(&window, QStringLiteral("confirm_ok")));
  ASSERT_TRUE(spinUntil([&] { return g.sessions.sessions().isEmpty(); }, 20000));
  EXPECT_EQ(shell->sessionScreen(tab), nullptr);
  EXPECT_TRUE(spinUntil(hostIdle, 60000)) << "the agent still has a session";
  // The last picture of the session became the card's thumbnail.
  EXPECT_TRUE(spinUntil([&] { return g.thumbs->of(address).has_value(); }, 20000));

  // ---- connecting again from the device card uses the saved password without asking ----
  ASSERT_EQ(g.nav.page(), QStringLiteral("devices"));
  ASSERT_TRUE(spinUntil([&] { return live(&window, QStringLiteral("board_") + address) != nullptr; }, 20000));
  ASSERT_TRUE(press(&window, QStringLiteral("board_") + address));
  ASSERT_TRUE(spinUntil([&] { return g.sessions.sessions().size() == 1; }, 20000));
  EXPECT_EQ(live(&window, QStringLiteral("password")), nullptr) << "asked for the saved password";
  const int again = g.sessions.sessions().first().id;
  auto* second = qobject_cast<SessionScreen*>(shell->sessionScreen(again));
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(spinUntil([&] { return second->session()->state() == SessionState::connected; }, 90000))
      << int(second->session()->state()) << " " << second->session()->error().value_or("-").toStdString();
  EXPECT_EQ(live(&window, QStringLiteral("password")), nullptr);
  EXPECT_TRUE(hostInSession());
  // The session's own Disconnect asks too and closes the tab.
  ASSERT_TRUE(press(second, QStringLiteral("session_disconnect")));
  ASSERT_TRUE(spinUntil([&] { return live(&window, QStringLiteral("confirm_ok")) != nullptr; }, 20000));
  ASSERT_TRUE(press(&window, QStringLiteral("confirm_ok")));
  ASSERT_TRUE(spinUntil([&] { return g.sessions.sessions().isEmpty(); }, 20000));
  EXPECT_TRUE(spinUntil(hostIdle, 60000)) << "the agent still has a session";

  // ---- the home in light and dark ----
  ASSERT_TRUE(press(&window, QStringLiteral("nav_home")));
  ASSERT_TRUE(spinUntil([&] { return live(&window, QStringLiteral("device_grid")) != nullptr; }, 20000));
  // The agent's one-time password changed with the end of the session; the access card shows the new
  // one within a poll (and fades it in).
  EXPECT_TRUE(accessCardShowsPassword());
  spinUntil([] { return false; }, 400);
  g.settings->setTheme(QStringLiteral("dark"));
  ASSERT_TRUE(spinUntil([&] { return Theme::current().brightness == Brightness::dark; }, 20000));
  ASSERT_TRUE(spinUntil([&] { return live(&window, QStringLiteral("device_grid")) != nullptr; }, 20000));
  spinUntil([] { return false; }, 300);
  applyTheme(testing::uiApp(), buildTheme(Brightness::light));

  delete root;
  EXPECT_TRUE(agent.process->running());
}

}  // namespace
}  // namespace zelk::app
