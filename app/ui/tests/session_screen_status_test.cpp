// The session screen before and after a connection, offscreen: the status card's texts and buttons,
// Cancel and Close closing the tab at once, and the screen's name per tab.
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "core/open_sessions.hpp"
#include "core/session.hpp"
#include "core/strings.hpp"
#include "ui/session/session_screen.hpp"
#include "ui/views/theme.hpp"
#include "ui/views/toasts.hpp"
#include "ui_test_support.hpp"

namespace zelk::app {

struct SessionProbe {
  static void setState(RemoteSession& s, SessionState st) { s.state_ = st; }
};

namespace {

TEST(SessionScreenStatus, CardWhileConnectingAndAfterFailing) {
  testing::TestContext t;
  OpenSessions& open = t.sessions;
  // Port 1 of the loopback: nothing listens there, the connection is refused at once (and the
  // screenshots stay the same from run to run).
  const int port = 1;

  for (const char* lang : {"en", "tr", "de"}) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      S::setLanguage(QString::fromLatin1(lang));
      applyTheme(testing::uiApp(), buildTheme(b));
      open.open(Target::direct(QStringLiteral("127.0.0.1"), port), QStringLiteral("x"), false);
      const int tab = open.sessions().last().id;
      int closes = 0;
      {
        SessionScreen screen(*t, tab);
        screen.resize(b == Brightness::light ? 960 : 420, 600);
        screen.show();
        screen.onClose = [&] { ++closes; };
        EXPECT_EQ(screen.objectName(), QStringLiteral("session_%1").arg(tab));
        auto* text = screen.findChild<QLabel*>(QStringLiteral("session_status_text"));
        auto* close = screen.findChild<QPushButton*>(QStringLiteral("session_close"));
        ASSERT_TRUE(text && close);
        const S s(QString::fromLatin1(lang));
        if (screen.session()->state() == SessionState::connecting) {
          EXPECT_EQ(text->text(), s.t(QStringLiteral("connecting")));
          EXPECT_EQ(close->text(), s.t(QStringLiteral("cancel")));
          EXPECT_TRUE(screen.findChild<QLabel*>(QStringLiteral("session_status_target"))->text().endsWith(
              QStringLiteral(":%1").arg(port)));
        }
        ASSERT_TRUE(testing::spin([&] { return screen.session()->state() == SessionState::failed; }));
        // A host that cannot give Ctrl+Alt+Del: the warning names the page and the row where the remote
        // computer installs the service, by their own texts.
        emit screen.session()->events(SessionEvent{QStringLiteral("sas_unavailable"), {}});
        ASSERT_TRUE(Toast::shownIn(&screen));
        const QString sas = Toast::shownIn(&screen)->message();
        EXPECT_TRUE(sas.contains(s.t(QStringLiteral("nav_remote_access")) + QStringLiteral(" → ") +
                                 s.t(QStringLiteral("run_as_service"))))
            << sas.toStdString();
        EXPECT_FALSE(sas.contains(u'{')) << sas.toStdString();
        EXPECT_EQ(text->text(), s.t(*screen.session()->error()));
        EXPECT_EQ(close->text(), s.t(QStringLiteral("close")));
        EXPECT_FALSE(screen.findChild<QPushButton*>(QStringLiteral("session_retry"))->isVisible());
        EXPECT_FALSE(open.sessions().last().connected);
        const QString theme = b == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
        testing::screenshot(screen, QStringLiteral("session_failed_%1_%2").arg(theme, QString::fromLatin1(lang)));
        QTest::mouseClick(close, Qt::LeftButton);  // no confirmation while not connected
        EXPECT_EQ(closes, 1);
        // Keys are not the remote's while not connected: the app's own shortcuts still work.
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0);
        key.ignore();
        QCoreApplication::sendEvent(screen.findChild<QWidget*>(QStringLiteral("session_view")), &key);
        EXPECT_FALSE(key.isAccepted());
      }
      open.close(tab);
    }
  }
}

// A host's clipboard text is written at most every quarter second: one that waits its turn is dropped
// when the session stops being connected (a refused proof, a new challenge) before the turn comes.
TEST(SessionScreenStatus, HostClipboardWaitingItsTurnIsDroppedOnceNotConnected) {
  testing::TestContext t;
  S::setLanguage(QStringLiteral("en"));
  t.sessions.open(Target::direct(QStringLiteral("127.0.0.1"), 1), QStringLiteral("x"), false);
  const int tab = t.sessions.sessions().last().id;
  {
    SessionScreen screen(*t, tab);
    ASSERT_TRUE(testing::spin([&] { return screen.session()->state() == SessionState::failed; }));
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("LOCAL"));
    auto text = [](const char* s) { return SessionEvent{QStringLiteral("clipboard"), {{QStringLiteral("text"), QString::fromLatin1(s)}}}; };
    SessionProbe::setState(*screen.session(), SessionState::connected);
    emit screen.session()->events(text("FIRST"));
    EXPECT_EQ(clipboard->text(), QStringLiteral("FIRST"));
    emit screen.session()->events(text("WAITING"));
    SessionProbe::setState(*screen.session(), SessionState::failed);
    // Well past its turn on a busy machine; a turn that comes later still finds the session failed.
    testing::spin([&] { return clipboard->text() != QStringLiteral("FIRST"); }, 2000);
    EXPECT_EQ(clipboard->text(), QStringLiteral("FIRST"));
  }
  t.sessions.close(tab);
}

}  // namespace
}  // namespace zelk::app
