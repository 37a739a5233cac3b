// The questions that destroy something (remove a computer, hang up a session, quit with sessions open):
// Enter and Escape both answer Cancel, the danger button takes Tab and then Enter, and the keyboard goes
// back to the control that asked.
#include <gtest/gtest.h>

#include <QMenu>
#include <QPushButton>
#include <QTest>

#include "core/strings.hpp"
#include "ui/home/device_card.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/tests/screens_fixture.hpp"
#include "ui/views/overlays.hpp"

using namespace zelk::app;
using namespace zelk::app::testing;

namespace {

TEST(DangerQuestion, EnterAndEscapeCancelAndTheKeyboardGoesBackToTheOpener) {
  S::setLanguage("en");
  StandIns standIns;
  TestContext t({computer("123456789", "Office", "desk-01")});
  t.nav.go("devices");
  AppShell shell(*t, standIns.factory(true));
  shell.resize(1100, 760);
  shell.show();
  shell.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&shell));
  t.sessions.open(*Target::parse("123456789"), "pw");
  t.sessions.show(std::nullopt);
  const int tab = t.sessions.sessions().at(0).id;
  t.sessions.update(tab, true, "desk-01");
  settle();
  // The quit question comes from the title bar or the tray, which a test-mode shell has not: a button asks it here.
  auto* quit = new QPushButton(QStringLiteral("Quit"), &shell);
  quit->setObjectName(QStringLiteral("quit_here"));
  quit->show();
  bool quitAnswered = false;
  QObject::connect(quit, &QPushButton::clicked, &shell, [&] {
    confirmEndSessions(&shell, t.sessions, *t.book, [&](bool yes) { quitAnswered = yes; });
  });

  struct Row {
    const char* opener;
    std::function<void(QWidget*)> open;  // as a user does, from the opener
    std::function<bool()> done;          // the danger answer was carried out
  };
  const Row rows[] = {
      // The ••• button's menu, its last entry chosen with the keyboard.
      {"menu_123456789",
       [](QWidget* opener) {
         zelk::app::testing::click(opener);
         settle();
         auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
         ASSERT_TRUE(menu);
         QTest::keyClick(menu, Qt::Key_Up);
         ASSERT_EQ(menu->activeAction() ? menu->activeAction()->objectName() : QString(), "remove");
         QTest::keyClick(menu, Qt::Key_Return);
       },
       [&] { return !t.book->find("123456789").has_value(); }},
      // A connected tab's close button, reached with Tab and pressed with Space.
      {nullptr,
       [](QWidget* opener) {
         opener->setFocus(Qt::TabFocusReason);
         QTest::keyClick(opener, Qt::Key_Space);
       },
       [&] { return t.sessions.sessions().isEmpty(); }},
      {"quit_here", [](QWidget* opener) { zelk::app::testing::click(opener); }, [&] { return quitAnswered; }},
  };
  const QString tabClose = QStringLiteral("tab_close_%1").arg(tab);
  for (const Row& row : rows) {
    const QString name = row.opener ? QString::fromLatin1(row.opener) : tabClose;
    SCOPED_TRACE(name.toStdString());
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
      SCOPED_TRACE(key);
      QWidget* opener = live(&shell, name);
      ASSERT_TRUE(opener);
      row.open(opener);
      settle();
      ASSERT_EQ(ModalOverlay::openIn(&shell).size(), 1);
      auto* ok = live<QPushButton>(&shell, QStringLiteral("confirm_ok"));
      ASSERT_TRUE(ok && ok->property("danger").toBool());
      EXPECT_EQ(shell.focusWidget(), live(&shell, QStringLiteral("confirm_cancel")));
      QTest::keyClick(shell.focusWidget(), key);
      settle();
      EXPECT_TRUE(ModalOverlay::openIn(&shell).isEmpty());
      EXPECT_FALSE(row.done());
      EXPECT_EQ(shell.focusWidget(), opener) << (shell.focusWidget() ? shell.focusWidget()->objectName().toStdString() : "nothing");
    }
  }

  // The danger button answers once the keyboard is on it: Tab from Cancel, then Enter. Quit first: it
  // asks only while a session is connected.
  for (auto it = std::rbegin(rows); it != std::rend(rows); ++it) {
    const Row& row = *it;
    const QString name = row.opener ? QString::fromLatin1(row.opener) : tabClose;
    SCOPED_TRACE(name.toStdString());
    QWidget* opener = live(&shell, name);
    ASSERT_TRUE(opener);
    row.open(opener);
    settle();
    ASSERT_EQ(ModalOverlay::openIn(&shell).size(), 1);
    QTest::keyClick(shell.focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(shell.focusWidget(), live(&shell, QStringLiteral("confirm_ok")));
    QTest::keyClick(shell.focusWidget(), Qt::Key_Return);
    settle();
    EXPECT_TRUE(row.done());
  }
}

}  // namespace
