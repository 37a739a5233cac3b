// The keyboard where the user put it, in a real window on an X server with a window manager: a settings
// change keeps the changed control focused with its ring and Tab goes on from it; a drop-down focused
// by a click takes the wheel as one focused by Tab does; Enter and Return press a focused button and open
// a focused menu button's menu.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "core/strings.hpp"
#include "core/test_mode.hpp"
#include "ui/home/device_card.hpp"
#include "ui/settings/settings_screen.hpp"
#include "ui/tests/page_checks.hpp"
#include "ui/tests/screens_fixture.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/theme.hpp"

using namespace zelk::app;
using namespace zelk::app::testing;

namespace {

// The settings page in a window of its own, active, in `language`.
struct SettingsWindow {
  TestContext t;
  QWidget win;
  SettingsScreen* screen;

  explicit SettingsWindow(const char* language, int height = 420) {
    qputenv("ZELK_TEST_MODE", "1");
    S::setLanguage(QString::fromLatin1(language));
    t.settings->setLanguage(QString::fromLatin1(language));
    applyTheme(uiApp(), buildTheme(Brightness::light));
    auto* l = new QVBoxLayout(&win);
    l->setContentsMargins(0, 0, 0, 0);
    screen = new SettingsScreen(*t, &win);
    l->addWidget(screen);
    win.resize(900, height);
    win.show();
    win.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&win));
    settle();
  }
  ~SettingsWindow() {
    S::setLanguage("en");
    qunsetenv("ZELK_TEST_MODE");
  }
};

// Every drop-down of the settings page, changed by a key and by the wheel, in each language (a language
// change builds the page in the new one): the box keeps the keyboard, its ring and the wheel, and Tab
// goes on to the control after it.
TEST(KeyboardStays, SettingsChangeKeepsTheFocusOnTheChangedBox) {
  for (const char* language : {"en", "de", "tr"}) {
    for (const char* name : {"language", "quality", "mouse_mode"}) {
      for (ChangeBy by : {ChangeBy::key, ChangeBy::wheel}) {
        SCOPED_TRACE(std::string(language) + " " + name + (by == ChangeBy::key ? " by key" : " by wheel"));
        SettingsWindow w(language);
        expectChangeKeepsFocus(&w.win, name, by);
      }
    }
  }
}

// A drop-down the user focused takes the wheel however it got the keyboard: by Tab, by a click that
// picked an entry, by a click whose list was closed with Escape.
TEST(KeyboardStays, WheelTurnsABoxFocusedByClickOrTab) {
  enum class Focus { tab, clickAndPick, clickAndEscape };
  for (Focus how : {Focus::tab, Focus::clickAndPick, Focus::clickAndEscape}) {
    SCOPED_TRACE(int(how));
    SettingsWindow w("en");
    QComboBox* box = live<QComboBox>(&w.win, "quality");
    ASSERT_TRUE(box);
    if (how == Focus::tab) {
      QWidget* before = box->previousInFocusChain();
      while (!(before->focusPolicy() & Qt::TabFocus) || !before->isVisible()) before = before->previousInFocusChain();
      before->setFocus(Qt::OtherFocusReason);
      QTest::keyClick(before, Qt::Key_Tab);
      ASSERT_EQ(QApplication::focusWidget(), box);
    } else {
      QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center());
      ASSERT_TRUE(spin([&] { return box->view()->isVisible(); })) << "the list did not open";
      if (how == Focus::clickAndPick) {
        // "Low", above the "Balanced" the box shows.
        QTest::keyClick(box->view(), Qt::Key_Up);
        QTest::keyClick(box->view(), Qt::Key_Return);
        ASSERT_TRUE(spin([&] { return w.t.settings->quality() == Quality::low; }));
      } else {
        QTest::keyClick(box->view(), Qt::Key_Escape);
      }
      ASSERT_TRUE(spin([&] { return !box->view()->isVisible(); }));
      settle();
      box = live<QComboBox>(&w.win, "quality");
      ASSERT_TRUE(box);
    }
    const Quality was = w.t.settings->quality();
    const int scrolled = pageScroll(box);
    wheel(box, was == Quality::high ? 1 : -1);
    settle();
    EXPECT_NE(w.t.settings->quality(), was) << "the wheel did not turn the focused box";
    EXPECT_EQ(pageScroll(live(&w.win, "quality")), scrolled) << "the page scrolled under a focused box";
  }
}

// Enter, Return and keypad Enter on a focused ••• card button open its menu, as Space does; on a focused
// button they press it.
TEST(KeyboardStays, EnterAndReturnPressAFocusedButtonOrMenuButton) {
  S::setLanguage("en");
  TestContext t({computer("123456789", "Office", "desk-01")});
  QWidget win;
  auto* l = new QVBoxLayout(&win);
  auto* card = new DeviceCard(*t, *t.book->find("123456789"), {});
  card->setFixedSize(280, 240);
  l->addWidget(card);
  auto* button = makeButton(ButtonKind::outlined, "Send");
  int pressed = 0;
  QObject::connect(button, &QPushButton::clicked, &win, [&] { ++pressed; });
  l->addWidget(button);
  win.show();
  win.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&win));
  settle();
  QWidget* more = live(&win, "menu_123456789");
  ASSERT_TRUE(more);
  const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
      {Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}, {Qt::Key_Space, Qt::NoModifier}};
  for (const auto& [key, modifiers] : keys) {
    SCOPED_TRACE(key);
    more->setFocus(Qt::TabFocusReason);
    QTest::keyClick(more, key, modifiers);
    ASSERT_TRUE(spin([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }))
        << "the menu did not open";
    QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    EXPECT_EQ(menu->objectName(), "card_menu");
    QTest::keyClick(menu, Qt::Key_Escape);
    ASSERT_TRUE(spin([] { return !QApplication::activePopupWidget(); }));
    EXPECT_EQ(QApplication::focusWidget(), more) << "the keyboard did not come back to the button";

    const int before = pressed;
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, key, modifiers);
    settle();
    EXPECT_EQ(pressed, before + 1) << "the focused button was not pressed";
  }
}

}  // namespace
