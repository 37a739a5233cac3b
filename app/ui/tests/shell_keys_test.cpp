// The whole app's keyboard in a real window on an X server with a window manager: Tab goes round every
// page in the order the user sees, reaches the navigation and stops only where a ring shows; a theme or
// language change keeps the keyboard on the control that made it, through the rebuild of the whole shell;
// a change of page or a removed card leaves the keyboard somewhere the user sees; the tabs take the keyboard
// and Ctrl+Tab goes round them.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "core/app_update.hpp"
#include "core/host_controller.hpp"
#include "core/strings.hpp"
#include "core/target.hpp"
#include "ui/shell/app_parts.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/zelk_app.hpp"
#include "ui/tests/app_window.hpp"
#include "ui/tests/host_world.hpp"
#include "ui/tests/page_checks.hpp"
#include "ui/tests/screens_fixture.hpp"
#include "ui/views/keyboard.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/page_views.hpp"
#include "ui/views/theme.hpp"

using namespace zelk::app;
using namespace zelk::app::testing;

namespace {

// The children of the nearest common ancestor of `a` and `b` that hold them, with their places in it.
std::pair<QRect, QRect> sidesOf(QWidget* a, QWidget* b) {
  QWidget* common = a;
  while (common && !common->isAncestorOf(b) && common != b) common = common->parentWidget();
  auto childOf = [&](QWidget* w) {
    while (w->parentWidget() != common) w = w->parentWidget();
    return w->geometry();
  };
  if (!common || common == a || common == b) return {};
  return {childOf(a), childOf(b)};
}

// Whether `b` comes after `a` as the user reads: below it, or beside it to the right.
bool readsAfter(QWidget* a, QWidget* b) {
  const auto [ra, rb] = sidesOf(a, b);
  if (ra.isNull() && rb.isNull()) return true;  // one holds the other
  return rb.top() >= ra.bottom() - 2 || (rb.left() >= ra.right() - 2 && rb.top() < ra.bottom());
}

// Tab pressed from `start` until the keyboard is back on it: each stop is a shown control with an
// automation name and a ring of 3:1 or more; the round follows the reading order with one wrap. Gives
// the stops' names.
QStringList walkRound(AppWindow& w, QWidget* start) {
  QStringList names;
  start->setFocus(Qt::TabFocusReason);
  QList<QPointer<QWidget>> stops{start};
  QImage focusedLook;
  for (int presses = 0; presses < 120; ++presses) {
    QWidget* from = w.focused();
    focusedLook = from->grab().toImage();
    w.press(Qt::Key_Tab);
    QWidget* at = w.focused();
    if (!at) {
      ADD_FAILURE() << "Tab from " << nameOf(from) << " left the keyboard nowhere";
      return names;
    }
    if (at != start && presses > 0) {
      // The stop before, now without the keyboard: its ring went with it.
      const qreal ring = ringContrast(focusedLook, from->grab().toImage());
      EXPECT_GE(ring, 3.0) << nameOf(from) << " shows no ring";
    }
    if (at == start) break;
    names << QString::fromStdString(nameOf(at));
    EXPECT_FALSE(at->objectName().isEmpty()) << at->metaObject()->className() << " has no automation name";
    EXPECT_TRUE(qobject_cast<QAbstractButton*>(at) || qobject_cast<QComboBox*>(at) || qobject_cast<QLineEdit*>(at) ||
                dynamic_cast<SettingRow*>(at))
        << nameOf(at) << " is no control";
    // Whole, ring and all: not cut by the window's edge nor under the bottom bar.
    EXPECT_TRUE(at->isVisible() && at->visibleRegion().boundingRect() == at->rect())
        << nameOf(at) << " is not wholly in sight";
    stops << at;
  }
  EXPECT_EQ(w.focused(), start) << "Tab did not come round";
  // In reading order a round goes back up once: from the last stop to the first.
  QStringList wraps;
  for (qsizetype i = 0; i < stops.size(); ++i) {
    QWidget* a = stops[i];
    QWidget* b = stops[(i + 1) % stops.size()];
    if (a && b && !readsAfter(a, b)) wraps << QString::fromStdString(nameOf(a) + " > " + nameOf(b));
  }
  EXPECT_EQ(wraps.size(), 1) << wraps.join(QStringLiteral(", ")).toStdString();
  return names;
}

// The round from the navigation entry of `page`, opened among `pages` (see walkRound): it reaches the
// other entries, no stop twice and one on the page at least. Gives the stops' names.
QStringList expectPageRound(AppWindow& w, const QString& page, const QStringList& pages) {
  QWidget* shown = w.open(page);
  QWidget* entry = live(&w.win, QStringLiteral("nav_") + page);
  if (!shown || !entry) {
    ADD_FAILURE() << "no page or no entry";
    return {};
  }
  const QStringList names = walkRound(w, entry);
  for (const QString& other : pages)
    if (other != page) {
      EXPECT_TRUE(names.contains(QStringLiteral("nav_") + other)) << other.toStdString();
    }
  QStringList once = names;
  EXPECT_EQ(once.removeDuplicates(), 0) << "a stop came twice";
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const QString& n) {
    QWidget* x = live(shown, n);
    return x && shown->isAncestorOf(x);
  })) << "no stop on the page";
  return names;
}

// In the open dialog whose password field is `fieldName`: Tab goes from the field to its eye, which shows
// the dialog's ring; Space shows the text and hides it again, the eye's name saying what it does next;
// Tab goes on past it, and Shift+Tab comes back through it to the field.
void expectEyeInTheRound(AppWindow& w, const QString& fieldName, const QString& eyeName) {
  const S s = S::of();
  auto* field = live<QLineEdit>(&w.win, fieldName);
  ASSERT_TRUE(field);
  QWidget* eye = live(&w.win, eyeName);
  ASSERT_TRUE(eye);
  ASSERT_TRUE(spin([&] { return w.focused() == field; })) << "the dialog opened on " << nameOf(w.focused());
  EXPECT_EQ(spokenName(eye), s.t(QStringLiteral("show_password")));
  w.press(Qt::Key_Tab);
  ASSERT_EQ(w.focused(), eye);
  QWidget* ring = live(&w.win, QStringLiteral("dialog_focus_ring"));
  ASSERT_TRUE(ring) << "no ring";
  EXPECT_TRUE(QRect(ring->mapTo(&w.win, QPoint()), ring->size())
                  .contains(QRect(eye->mapTo(&w.win, QPoint()), eye->size())))
      << "the ring is not around the eye";
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown);
    w.press(Qt::Key_Space);
    EXPECT_EQ(field->echoMode(), shown ? QLineEdit::Normal : QLineEdit::Password);
    EXPECT_EQ(spokenName(eye), s.t(shown ? QStringLiteral("hide_password") : QStringLiteral("show_password")));
    EXPECT_EQ(w.focused(), eye);
  }
  w.press(Qt::Key_Tab);
  EXPECT_TRUE(w.focused() != eye && w.focused() != field) << "Tab did not go on from the eye";
  w.press(Qt::Key_Backtab);
  EXPECT_EQ(w.focused(), eye);
  w.press(Qt::Key_Backtab);
  EXPECT_EQ(w.focused(), field);
}

// The languages and widths every page goes round in: German in the dark theme, where the ring must stand
// out from darker fills; 1280 px has the sidebar, 500 px the bottom bar.
struct Look {
  int width;
  const char* language;
  const char* theme;
};
constexpr Look kLooks[] = {{1280, "en", "light"}, {1280, "de", "dark"}, {1280, "tr", "light"},
                           {500, "en", "light"},  {500, "de", "dark"},  {500, "tr", "light"}};

// Every page in each language at both widths (sidebar, bottom bar): Tab reaches each control once in
// reading order, the navigation with them, and only controls that show the ring.
TEST(ShellKeys, TabGoesRoundEveryPageInReadingOrder) {
  const QStringList pages{"home", "devices", "settings"};
  for (const Look& look : kLooks) {
    AppWindow w(look.language, QSize(look.width, 720), true, twoComputers(), look.theme);
    for (const QString& page : pages) {
      SCOPED_TRACE(std::to_string(look.width) + " " + look.language + " " + page.toStdString());
      expectPageRound(w, page, pages);
      EXPECT_EQ(namelessControls(&w.win), QStringList()) << "controls without a spoken name";
    }
  }
}

// "Start service" pressed with the keyboard on the remote-access page of an app as a user has it: the
// agent starts, and the keyboard stays on the page meanwhile (never on the navigation or the title bar),
// on a shown control once the page shows the running agent.
void startServiceByKeyboard(HostWorld& world) {
  AppWindow w("en", QSize(1280, 720), true, twoComputers(), "light", world.home());
  QWidget* page = w.open(QStringLiteral("access"));
  ASSERT_TRUE(page);
  HostController& host = w.t.host;
  ASSERT_TRUE(HostWorld::refreshUntil(host, [&] { return host.phase == HostPhase::stopped; }, 120000));
  QWidget* start = nullptr;
  ASSERT_TRUE(spin([&] { return (start = live(page, QStringLiteral("host_start"))) && start->isEnabled(); }));
  ASSERT_NO_FATAL_FAILURE(w.tabOnto(start));
  QStringList strayed;
  const auto watch = QObject::connect(qApp, &QApplication::focusChanged, &w.win, [&](QWidget*, QWidget* now) {
    if (!now || !page->isAncestorOf(now)) strayed << QString::fromStdString(nameOf(now));
  });
  w.press(Qt::Key_Return);
  ASSERT_TRUE(HostWorld::refreshUntil(host, [&] {
    return (host.phase == HostPhase::running && host.online()) || host.phase == HostPhase::failed;
  }, 120000));
  ASSERT_EQ(host.phase, HostPhase::running);
  ASSERT_TRUE(animationsEnded(&w.win));
  QObject::disconnect(watch);
  EXPECT_EQ(strayed, QStringList()) << "the keyboard left the page";
  EXPECT_TRUE(world.hostRunning());
  // Tab goes on within the page, from where the keyboard waits.
  w.press(Qt::Key_Tab);
  EXPECT_TRUE(w.focused() && page->isAncestorOf(w.focused())) << "Tab went to " << nameOf(w.focused());
}

// The remote-access page, which test mode leaves out, in the app as a user has it, over the real agent:
// while no agent runs (the start button) and once one runs and has registered (the credentials and the
// agent's settings), Tab goes round it as round the other pages and reaches every control it shows.
TEST(ShellKeys, TabGoesRoundTheRemoteAccessPage) {
  HostWorld world;
  ASSERT_TRUE(world.init());
  const QStringList pages{"home", "devices", "access", "settings"};
  for (const bool running : {false, true}) {
    if (running) {
      ASSERT_NO_FATAL_FAILURE(startServiceByKeyboard(world));
    }
    for (const Look& look : kLooks) {
      SCOPED_TRACE(std::string(running ? "running " : "stopped ") + std::to_string(look.width) + " " + look.language);
      AppWindow w(look.language, QSize(look.width, 720), true, twoComputers(), look.theme, world.home());
      HostController& host = w.t.host;
      // The controller does not poll: the page stays as this last refresh left it while Tab goes round.
      ASSERT_TRUE(HostWorld::refreshUntil(host, [&] {
        return running ? (host.phase == HostPhase::running && host.online()) || host.phase == HostPhase::failed
                       : host.phase == HostPhase::stopped;
      }, 120000));
      ASSERT_EQ(host.phase, running ? HostPhase::running : HostPhase::stopped);
      const QStringList names = expectPageRound(w, QStringLiteral("access"), pages);
      QWidget* page = live(&w.win, QStringLiteral("host_panel"));
      ASSERT_TRUE(page);
      ASSERT_TRUE(live(page, running ? QStringLiteral("host_codec") : QStringLiteral("host_start")));
      // A shown control that Tab passes by is out of the keyboard's reach, whatever keeps it out.
      // One stop for each thing that opens one dialog: the server address row, not also its pencil.
      for (QWidget* c : page->findChildren<QWidget*>())
        if (c->isVisible() && c->isEnabled() && c->objectName() != QLatin1String("host_server_edit") &&
            ((c->focusPolicy() & Qt::TabFocus) || qobject_cast<QAbstractButton*>(c) || qobject_cast<QComboBox*>(c) ||
             qobject_cast<QLineEdit*>(c))) {
          EXPECT_TRUE(names.contains(c->objectName())) << nameOf(c) << " is not reached";
        }
      // The title bar's window buttons too, outside test mode.
      EXPECT_EQ(namelessControls(&w.win), QStringList()) << "controls without a spoken name";
      if (!running) continue;
      EXPECT_FALSE(names.contains(QStringLiteral("host_server_edit"))) << "the row and its pencil are two stops";
      // The unattended-access password dialog, opened with the keyboard: its eye is a stop.
      ASSERT_NO_FATAL_FAILURE(w.tabOnto(live(page, QStringLiteral("set_perm"))));
      w.press(Qt::Key_Return);
      ASSERT_TRUE(spin([&] { return live(&w.win, QStringLiteral("perm_pw")) != nullptr; }));
      expectEyeInTheRound(w, QStringLiteral("perm_pw"), QStringLiteral("perm_pw_eye"));
      EXPECT_EQ(namelessControls(&w.win), QStringList()) << "controls without a spoken name in the dialog";
      w.press(Qt::Key_Escape);
      ASSERT_TRUE(spin([&] { return ModalOverlay::openIn(&w.win).isEmpty(); }));
    }
  }
}

// Two sessions that fail (nothing listens on their ports in the test's network), with the keyboard in use:
// each failed tab takes the keyboard with its ring, and its first Tab goes to its own close button, not
// to the other session's, whose Enter would ask to end that one. Where the strip is not shown, the status
// card's button takes it and Tab stays on the card. The tabs are stops of the round; the arrows go from
// tab to tab and Space or Enter opens one; Ctrl+Tab, Ctrl+Shift+Tab and Ctrl+Page Down/Up go round Home
// and the sessions.
TEST(ShellKeys, TabsTakeTheKeyboardAndCtrlTabGoesRoundThem) {
  const Look looks[] = {{1280, "en", "light"}, {1280, "de", "dark"}, {500, "tr", "light"}};
  for (const Look& look : looks) {
    SCOPED_TRACE(std::to_string(look.width) + " " + look.language);
    AppWindow w(look.language, QSize(look.width, 720), true, twoComputers(), look.theme);
    w.open(QStringLiteral("home"));
    // The user works with the keyboard from the start.
    ASSERT_NO_FATAL_FAILURE(w.tabOnto(live(&w.win, QStringLiteral("partner_id"))));
    const bool strip = look.width >= 1280;
    QList<int> ids;
    for (const int port : {1, 2}) {
      if (port == 1) {
        // The first one as a keyboard user opens it: the address, Enter, the password, Enter.
        QTest::keyClicks(w.focused(), QStringLiteral("127.0.0.1:1"));
        w.press(Qt::Key_Return);
        ASSERT_TRUE(spin([&] { return w.focused() && w.focused()->objectName() == QStringLiteral("password"); }))
            << "no password prompt: " << nameOf(w.focused());
        QTest::keyClicks(w.focused(), QStringLiteral("pw"));
        w.press(Qt::Key_Return);
        ASSERT_TRUE(spin([&] { return w.t.sessions.sessions().size() == 1; }));
      } else {
        w.t.sessions.open(Target::direct(QStringLiteral("127.0.0.1"), port), QStringLiteral("pw"));
      }
      const int id = w.t.sessions.sessions().last().id;
      ids << id;
      SCOPED_TRACE(id);
      const QString close = S::of().t(QStringLiteral("close"));
      QPushButton* cardClose = nullptr;
      ASSERT_TRUE(spin([&] {
        QWidget* screen = live(&w.win, QStringLiteral("session_%1").arg(id));
        cardClose = screen ? live<QPushButton>(screen, QStringLiteral("session_close")) : nullptr;
        return cardClose && cardClose->text() == close;
      }, 60000)) << "the session did not fail";
      ASSERT_TRUE(animationsEnded(&w.win));
      // Looked up each time: the strip makes its tabs again whenever the tabs change.
      QWidget* own = nullptr;
      ASSERT_TRUE(spin([&] {
        own = strip ? live(&w.win, QStringLiteral("tab_%1").arg(id)) : cardClose;
        return own && w.focused() == own;
      })) << "the keyboard is on " << nameOf(w.focused());
      const QImage ringed = own->grab().toImage();
      w.press(Qt::Key_Tab);
      if (strip) {
        EXPECT_EQ(nameOf(w.focused()), "tab_close_" + std::to_string(id));
      } else {
        QWidget* screen = live(&w.win, QStringLiteral("session_%1").arg(id));
        EXPECT_TRUE(screen->isAncestorOf(w.focused())) << "Tab left the tab for " << nameOf(w.focused());
        // The card's only control: the round comes back to it.
        if (w.focused() == own) own->clearFocus();
      }
      EXPECT_GE(ringContrast(ringed, own->grab().toImage()), 3.0) << "no ring on " << nameOf(own);
    }
    if (strip) {
      // The round from Home's tab passes every tab and close button once, in reading order, and the
      // shown session's card.
      const QStringList names = walkRound(w, live(&w.win, QStringLiteral("tab_home")));
      for (const int id : ids)
        for (const QString& name : {QStringLiteral("tab_%1").arg(id), QStringLiteral("tab_close_%1").arg(id)})
          EXPECT_EQ(names.count(name), 1) << name.toStdString();
      EXPECT_TRUE(names.contains(QStringLiteral("session_close")));
      // A screen reader hears each tab by its label and each close button with the computer it ends, in
      // the app's language.
      EXPECT_EQ(live(&w.win, QStringLiteral("tab_home"))->accessibleName(), S::of().t(QStringLiteral("nav_home")));
      for (const int id : ids) {
        const QString label = QStringLiteral("127.0.0.1:%1").arg(id == ids[0] ? 1 : 2);
        EXPECT_EQ(live(&w.win, QStringLiteral("tab_%1").arg(id))->accessibleName(), label);
        EXPECT_EQ(live(&w.win, QStringLiteral("tab_close_%1").arg(id))->accessibleName(),
                  S::of().t(QStringLiteral("disconnect_from"), {{QStringLiteral("name"), label}}));
      }
      // The arrows move the keyboard only, to the ends and no further; Enter and Space open the tab.
      live(&w.win, QStringLiteral("tab_home"))->setFocus(Qt::TabFocusReason);
      for (const Qt::Key key : {Qt::Key_Right, Qt::Key_Right, Qt::Key_Right}) w.press(key);
      EXPECT_EQ(nameOf(w.focused()), "tab_" + std::to_string(ids[1]));
      w.press(Qt::Key_Left);
      EXPECT_EQ(nameOf(w.focused()), "tab_" + std::to_string(ids[0]));
      EXPECT_EQ(w.t.sessions.selected(), ids[1]);
      for (const auto& [key, to] : {std::pair{Qt::Key_Return, 0}, std::pair{Qt::Key_Space, -1}}) {
        if (to < 0) w.press(Qt::Key_Left);
        w.press(key);
        EXPECT_EQ(w.t.sessions.selected(), to < 0 ? std::nullopt : std::optional<int>(ids[to])) << key;
        ASSERT_TRUE(spin([&] { return w.focused() && w.focused()->objectName().startsWith("tab_"); }));
        EXPECT_EQ(nameOf(w.focused()), to < 0 ? "tab_home" : "tab_" + std::to_string(ids[to]))
            << "the keyboard left the tab it opened";
      }
    }
    // Round Home and the two sessions as in a browser, from Home's page; the keyboard shows where it went.
    w.t.sessions.show(std::nullopt);
    ASSERT_TRUE(animationsEnded(&w.win));
    live(&w.win, QStringLiteral("partner_id"))->setFocus(Qt::TabFocusReason);
    struct Step {
      Qt::Key key;
      Qt::KeyboardModifiers modifiers;
      int to;  // -1: Home
    };
    const Step steps[] = {{Qt::Key_Tab, Qt::ControlModifier, 0},
                          {Qt::Key_Tab, Qt::ControlModifier, 1},
                          {Qt::Key_Tab, Qt::ControlModifier, -1},
                          {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 1},
                          {Qt::Key_PageUp, Qt::ControlModifier, 0},
                          {Qt::Key_PageDown, Qt::ControlModifier, 1}};
    for (const Step& step : steps) {
      SCOPED_TRACE(std::to_string(step.key) + " to " + std::to_string(step.to));
      w.press(step.key, step.modifiers);
      const std::optional<int> want = step.to < 0 ? std::nullopt : std::optional<int>(ids[step.to]);
      EXPECT_EQ(w.t.sessions.selected(), want);
      ASSERT_TRUE(spin([&] {
        QWidget* f = w.focused();
        if (!f || !f->isVisible()) return false;
        if (strip) return f->objectName() == (want ? QStringLiteral("tab_%1").arg(*want) : QStringLiteral("tab_home"));
        QWidget* shown = live(&w.win, want ? QStringLiteral("session_%1").arg(*want) : QStringLiteral("home"));
        return shown && shown->isAncestorOf(f);
      })) << "the keyboard is on " << nameOf(w.focused());
    }
    // On Home the open sessions' chips are stops of the round too, each with its close button.
    w.t.sessions.show(std::nullopt);
    ASSERT_TRUE(animationsEnded(&w.win));
    const QStringList round =
        walkRound(w, live(&w.win, strip ? QStringLiteral("tab_home") : QStringLiteral("nav_home")));
    for (const int id : ids)
      for (const QString& name : {QStringLiteral("chip_%1").arg(id), QStringLiteral("chip_close_%1").arg(id)})
        EXPECT_EQ(round.count(name), 1) << name.toStdString();
    for (const int id : ids) w.t.sessions.close(id);
  }
}

// The welcome screen: its tiles and button take the keyboard and show it; nothing else does.
TEST(ShellKeys, TabGoesRoundTheWelcomeScreen) {
  for (const int width : {1280, 500}) {
    SCOPED_TRACE(width);
    AppWindow w("en", QSize(width, 720), false, {});
    QWidget* first = live(&w.win, QStringLiteral("welcome_lang_tr"));
    ASSERT_TRUE(first) << shownTexts(&w.win).toStdString();
    QStringList names = walkRound(w, first);
    names.prepend(QStringLiteral("welcome_lang_tr"));
    for (const char* name : {"welcome_lang_en", "welcome_lang_de", "welcome_continue"})
      EXPECT_TRUE(names.contains(QLatin1String(name))) << name;
  }
}

// A theme choice and the language box, changed by a key, by a click, by the wheel (after a click or Tab):
// the whole shell is built again, and the control that made the change has the keyboard in the new one, where it stood on
// the screen, with its ring when the keyboard got it there; Tab goes on to the control that followed it.
TEST(ShellKeys, ThemeAndLanguageChangesKeepTheFocus) {
  enum class By { key, click, wheel, tabAndWheel };
  struct Row {
    const char* control;
    By by;
  };
  const Row rows[] = {{"theme_dark", By::key}, {"theme_dark", By::click}, {"language", By::key},
                      {"language", By::click}, {"language", By::wheel}, {"language", By::tabAndWheel}};
  for (const int width : {1280, 500}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(width) + " " + row.control + " " + std::to_string(int(row.by)));
      AppWindow w("en", QSize(width, 460));
      w.open(QStringLiteral("settings"));
      QWidget* control = live(&w.win, QLatin1String(row.control));
      ASSERT_TRUE(control);
      // The page scrolled a little, as a user who went down to the row finds it.
      if (auto* area = qobject_cast<QScrollArea*>(live(&w.win, QStringLiteral("settings_screen"))->findChild<QScrollArea*>()))
        area->verticalScrollBar()->setValue(std::min(area->verticalScrollBar()->maximum(), 40));
      QWidget* after = tabStop(control, true);
      ASSERT_TRUE(after);
      const std::string next = nameOf(after);
      const bool byKeyboard = row.by == By::key || row.by == By::tabAndWheel;
      if (byKeyboard) {
        ASSERT_NO_FATAL_FAILURE(w.tabOnto(control));
      }
      const int top = control->mapTo(&w.win, QPoint(0, 0)).y();
      QPointer<QWidget> shell = live(&w.win, QStringLiteral("app_shell"));
      const QString theme = w.t.settings->theme();
      QString language = S::of().language();
      if (!byKeyboard) click(control);
      auto* box = qobject_cast<QComboBox*>(control);
      if (!box) {
        if (row.by == By::key) w.press(Qt::Key_Space);
      } else if (row.by == By::key) {
        w.press(box->currentIndex() + 1 < box->count() ? Qt::Key_Down : Qt::Key_Up);
      } else if (row.by == By::tabAndWheel) {
        wheel(box, box->currentIndex() > 0 ? 1 : -1);
      } else {
        ASSERT_TRUE(spin([&] { return box->view()->isVisible(); })) << "the list did not open";
        QTest::keyClick(box->view(), box->currentIndex() + 1 < box->count() ? Qt::Key_Down : Qt::Key_Up);
        QTest::keyClick(box->view(), Qt::Key_Return);
      }
      // Twice for the language box: the second change comes from the box the first one left.
      for (int change = 0; change < (box ? 2 : 1); ++change) {
        SCOPED_TRACE(change);
        ASSERT_TRUE(spin([&] {
          return (shell.isNull() || !shell->isVisible()) && live(&w.win, QStringLiteral("app_shell")) &&
                 live(&w.win, QLatin1String(row.control));
        })) << "the shell was not built again";
        ASSERT_TRUE(animationsEnded(&w.win));
        control = live(&w.win, QLatin1String(row.control));
        ASSERT_EQ(w.focused(), control) << "the keyboard went to " << nameOf(w.focused());
        EXPECT_NEAR(control->mapTo(&w.win, QPoint(0, 0)).y(), top, 4) << "the page moved under the control";
        if (box) {
          box = qobject_cast<QComboBox*>(control);
          EXPECT_NE(S::of().language(), language);
          language = S::of().language();
          EXPECT_TRUE(showsFocusRing(box)) << "no ring on the language box";
          if (change == 1) break;
          shell = live(&w.win, QStringLiteral("app_shell"));
          if (row.by == By::key) {
            w.press(box->currentIndex() > 0 ? Qt::Key_Up : Qt::Key_Down);
          } else {
            // The box took the keyboard from a click or Tab: the wheel turns it, the page stays.
            const int scrolled = pageScroll(box);
            wheel(box, box->currentIndex() > 0 ? 1 : -1);
            EXPECT_EQ(pageScroll(box), scrolled) << "the page scrolled under the focused box";
          }
        } else {
          EXPECT_NE(w.t.settings->theme(), theme);
        }
      }
      // A key put the keyboard there: the ring shows, and goes with it on Tab.
      const QImage look = control->grab().toImage();
      w.press(Qt::Key_Tab);
      EXPECT_EQ(nameOf(w.focused()), next) << "Tab did not go on from " << row.control;
      if (byKeyboard) {
        EXPECT_GE(ringContrast(look, control->grab().toImage()), 3.0) << "no ring";
      }
    }
  }
}

// Notches of the wheel in quick succession over the language box that Tab or a click chose, the pointer
// resting where the box stands: each goes to whatever the window has under that spot, the box of the page
// built anew for the last change. Every notch changes the language and none scrolls the page; the box
// keeps the keyboard, its ring and its place. With a session open the shell stays and only its home is
// made again. The click comes on a box that a view had already handed the keyboard to.
TEST(ShellKeys, TheLanguageBoxTakesEveryNotchOfTheWheel) {
  // Up from English to Turkish, then down through English to German.
  const std::pair<int, const char*> notches[] = {{1, "tr"}, {-1, "en"}, {-1, "de"}};
  for (const int width : {1280, 500}) {
    for (const auto& [session, byClick] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
                                          std::pair{true, true}}) {
      SCOPED_TRACE(std::to_string(width) + (session ? " with a session" : "") + (byClick ? " by a click" : " by Tab"));
      AppWindow w("en", QSize(width, 460));
      if (session) {
        w.t.sessions.open(Target::direct(QStringLiteral("127.0.0.1"), 1), QStringLiteral("pw"));
        w.t.sessions.show(std::nullopt);
        ASSERT_TRUE(animationsEnded(&w.win));
      }
      w.open(QStringLiteral("settings"));
      QWidget* box = live(&w.win, QStringLiteral("language"));
      ASSERT_TRUE(box);
      if (auto* area = qobject_cast<QScrollArea*>(live(&w.win, QStringLiteral("settings_screen"))->findChild<QScrollArea*>()))
        area->verticalScrollBar()->setValue(std::min(area->verticalScrollBar()->maximum(), 40));
      if (byClick) {
        box->setFocus(Qt::OtherFocusReason);
        click(box);
        auto* list = qobject_cast<QComboBox*>(box)->view();
        ASSERT_TRUE(spin([&] { return list->isVisible(); })) << "the list did not open";
        QTest::keyClick(list, Qt::Key_Escape);
        ASSERT_TRUE(spin([&] { return !list->isVisible() && box->hasFocus(); })) << "the list stayed open";
      } else {
        ASSERT_NO_FATAL_FAILURE(w.tabOnto(box));
      }
      const QPoint spot = box->mapToGlobal(box->rect().center());
      for (const auto& [notch, language] : notches) {
        SCOPED_TRACE(language);
        ASSERT_EQ(nameOf(w.win.childAt(w.win.mapFromGlobal(spot))), "language") << "the box left the pointer";
        QPointer<QWidget> home = live(&w.win, QStringLiteral("home"));
        ASSERT_TRUE(home);
        const int scrolled = pageScroll(box);
        wheelAt(&w.win, spot, notch);
        ASSERT_EQ(S::of().language(), QLatin1String(language)) << "the box did not take the notch";
        EXPECT_EQ(pageScroll(live(&w.win, QStringLiteral("language"))), scrolled) << "the page scrolled";
        // The next notch comes once the app has been built anew for this one, not once it has settled.
        ASSERT_TRUE(spin([&] { return home.isNull() || !home->isVisible(); })) << "the app was not built again";
        box = live(&w.win, QStringLiteral("language"));
        ASSERT_TRUE(box);
        ASSERT_EQ(w.focused(), box) << "the keyboard went to " << nameOf(w.focused());
        EXPECT_TRUE(showsFocusRing(qobject_cast<QComboBox*>(box))) << "no ring on the language box";
      }
    }
  }
}

// The navigation entries at both widths: an arrow key goes to the next entry, Space, Return and keypad
// Enter open its page and the keyboard stays on the entry, with its ring; "See all" opens the devices
// with the keyboard on their first control.
TEST(ShellKeys, NavigationOpensPagesAndTheKeyboardLandsInSight) {
  const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
      {Qt::Key_Space, Qt::NoModifier}, {Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}};
  for (const int width : {1280, 500}) {
    AppWindow w("en", QSize(width, 720));
    for (const auto& [key, modifiers] : keys) {
      SCOPED_TRACE(std::to_string(width) + " " + std::to_string(key));
      w.open(QStringLiteral("home"));
      live(&w.win, QStringLiteral("nav_home"))->setFocus(Qt::TabFocusReason);
      w.press(width < 720 ? Qt::Key_Right : Qt::Key_Down);
      ASSERT_EQ(nameOf(w.focused()), "nav_devices");
      w.press(key, modifiers);
      ASSERT_TRUE(spin([&] { return live(&w.win, QStringLiteral("page_devices")) != nullptr; })) << "no page";
      ASSERT_TRUE(animationsEnded(&w.win));
      QWidget* entry = w.focused();
      ASSERT_EQ(nameOf(entry), "nav_devices");
      EXPECT_TRUE(entry->isVisible());
      const QImage look = entry->grab().toImage();
      w.press(width < 720 ? Qt::Key_Left : Qt::Key_Up);
      EXPECT_EQ(nameOf(w.focused()), "nav_home");
      EXPECT_GE(ringContrast(look, entry->grab().toImage()), 3.0) << "no ring on the entry";
    }

    SCOPED_TRACE(std::to_string(width) + " see all");
    w.open(QStringLiteral("home"));
    QWidget* seeAll = live(&w.win, QStringLiteral("see_all"));
    ASSERT_TRUE(seeAll);
    ASSERT_NO_FATAL_FAILURE(w.tabOnto(seeAll));
    w.press(Qt::Key_Return);
    ASSERT_TRUE(spin([&] { return live(&w.win, QStringLiteral("page_devices")) != nullptr; }));
    ASSERT_TRUE(animationsEnded(&w.win));
    EXPECT_EQ(nameOf(w.focused()), "device_search");
    EXPECT_FALSE(w.focused()->visibleRegion().isEmpty());
  }
}

// A card removed with the keyboard hands it to the card now in its place; the last one, to what the
// empty page offers.
TEST(ShellKeys, RemovalLeavesTheKeyboardOnTheNextEntry) {
  AppWindow w("en", QSize(1280, 720));
  w.open(QStringLiteral("devices"));
  for (const auto& [target, then] : {std::pair{"123456789", "menu_987654321"}, std::pair{"987654321", "devices_empty_action"}}) {
    SCOPED_TRACE(target);
    QWidget* menuButton = live(&w.win, QStringLiteral("menu_") + QLatin1String(target));
    ASSERT_TRUE(menuButton);
    ASSERT_NO_FATAL_FAILURE(w.tabOnto(menuButton));
    w.press(Qt::Key_Return);
    ASSERT_TRUE(spin([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }));
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    QTest::keyClick(menu, Qt::Key_Up);
    ASSERT_EQ(menu->activeAction() ? menu->activeAction()->objectName() : QString(), "remove");
    QTest::keyClick(menu, Qt::Key_Return);
    ASSERT_TRUE(spin([&] { return live(&w.win, QStringLiteral("confirm_cancel")) == w.focused(); }));
    w.press(Qt::Key_Tab);
    ASSERT_EQ(nameOf(w.focused()), "confirm_ok");
    w.press(Qt::Key_Return);
    ASSERT_TRUE(spin([&] { return !w.t.book->find(QLatin1String(target)) && ModalOverlay::openIn(&w.win).isEmpty(); }));
    ASSERT_TRUE(spin([&] { return nameOf(w.focused()) == then; })) << "the keyboard went to " << nameOf(w.focused());
    EXPECT_FALSE(w.focused()->visibleRegion().isEmpty());
  }
}

// The licences row opens its page from the keyboard, and the page's two views take the keyboard (arrows
// choose a component and scroll its text): each shows a ring while it has it, in both themes.
TEST(ShellKeys, TheLicencesOpenAndShowTheirRingsByKeyboard) {
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    AppWindow w("en", QSize(1280, 720), true, twoComputers(), theme);
    w.open(QStringLiteral("settings"));
    QWidget* open = live(&w.win, "licenses");
    ASSERT_TRUE(open);
    ASSERT_NO_FATAL_FAILURE(w.tabOnto(open));
    const QImage rowLook = open->grab().toImage();
    w.press(Qt::Key_Return);
    ASSERT_TRUE(spin([&] { return live(&w.win, "licenses_close") != nullptr; }));
    ASSERT_TRUE(animationsEnded(&w.win));
    EXPECT_GE(ringContrast(rowLook, open->grab().toImage()), 3.0) << "no ring on the row";
    for (const char* name : {"licenses_list", "licenses_text"}) {
      SCOPED_TRACE(name);
      QWidget* view = live(&w.win, name);
      ASSERT_TRUE(view);
      view->setFocus(Qt::TabFocusReason);
      ASSERT_TRUE(spin([&] { return w.focused() == view; }));
      const QImage look = view->grab().toImage();
      live(&w.win, "licenses_close")->setFocus(Qt::TabFocusReason);
      ASSERT_TRUE(spin([&] { return w.focused() != view; }));
      EXPECT_GE(ringContrast(look, view->grab().toImage()), 3.0) << "no ring";
    }
  }
}

// The connect prompt, opened from the dashboard's field with Return, in each language at both widths:
// the eye after the password field is a stop with the dialog's ring, and Space turns it.
TEST(ShellKeys, TheConnectPromptsEyeIsAStop) {
  for (const Look& look : kLooks) {
    SCOPED_TRACE(std::to_string(look.width) + " " + look.language);
    AppWindow w(look.language, QSize(look.width, 720), true, twoComputers(), look.theme);
    w.open(QStringLiteral("home"));
    QWidget* address = live(&w.win, QStringLiteral("partner_id"));
    ASSERT_TRUE(address);
    ASSERT_NO_FATAL_FAILURE(w.tabOnto(address));
    QTest::keyClicks(address, QStringLiteral("10.1.2.3"));
    w.press(Qt::Key_Return);
    ASSERT_TRUE(spin([&] { return live(&w.win, QStringLiteral("password")) != nullptr; })) << "no prompt";
    expectEyeInTheRound(w, QStringLiteral("password"), QStringLiteral("password_toggle"));
    EXPECT_EQ(namelessControls(&w.win), QStringList()) << "controls without a spoken name in the prompt";
    w.press(Qt::Key_Escape);
    ASSERT_TRUE(spin([&] { return ModalOverlay::openIn(&w.win).isEmpty(); }));
  }
}

// The first start: the welcome screen opens with the keyboard on the language it shows, with its ring; a
// key pressed before the user has looked (Space, Return) chooses nothing new. Continue by keyboard opens
// the app with the keyboard on its first control, its ring showing at once.
TEST(ShellKeys, TheFirstStartShowsItsFocusAndTakesNoStrayKey) {
  const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {{Qt::Key_Space, Qt::NoModifier},
                                                            {Qt::Key_Return, Qt::NoModifier}};
  for (const int width : {1280, 500}) {
    for (const char* language : {"en", "de"}) {
      for (const auto& [key, modifiers] : keys) {
        SCOPED_TRACE(std::to_string(width) + " " + language + " " + std::to_string(key));
        AppWindow w(language, QSize(width, 720), false, {});
        const QString tile = QStringLiteral("welcome_lang_") + QLatin1String(language);
        ASSERT_TRUE(spin([&] { return nameOf(w.focused()) == tile.toStdString(); }))
            << "the keyboard starts on " << nameOf(w.focused());
        QWidget* chosen = w.focused();
        EXPECT_TRUE(showsKeyboardFocus(chosen)) << "no ring from the start";
        EXPECT_EQ(namelessControls(&w.win), QStringList()) << "controls without a spoken name";
        const QImage look = chosen->grab().toImage();
        const std::optional<QString> stored = w.t.settings->language();
        w.press(key, modifiers);
        settle();
        EXPECT_EQ(w.t.settings->language(), stored) << "a stray key changed the language";
        EXPECT_EQ(S::of().language(), QLatin1String(language));
        EXPECT_FALSE(w.t.settings->onboarded()) << "a stray key went past the welcome";
        ASSERT_EQ(w.focused(), chosen);
        // The ring was there before any Tab: it goes with the keyboard.
        while (nameOf(w.focused()) != "welcome_continue") w.press(Qt::Key_Tab);
        EXPECT_GE(ringContrast(look, chosen->grab().toImage()), 3.0) << "no ring from the start";
        w.press(Qt::Key_Return);
        ASSERT_TRUE(spin([&] { return live(&w.win, QStringLiteral("app_shell")) != nullptr; })) << "no app";
        ASSERT_TRUE(animationsEnded(&w.win));
        QWidget* first = w.focused();
        ASSERT_TRUE(first && live(&w.win, QStringLiteral("app_shell"))->isAncestorOf(first))
            << "the keyboard went to " << nameOf(first);
        EXPECT_EQ(first, tabStopsInLayoutOrder(live(&w.win, QStringLiteral("app_shell"))).value(0));
        EXPECT_TRUE(showsKeyboardFocus(first)) << nameOf(first) << " shows no ring";
        const QImage firstLook = first->grab().toImage();
        w.press(Qt::Key_Tab);
        EXPECT_GE(ringContrast(firstLook, first->grab().toImage()), 3.0) << nameOf(first) << " shows no ring";
      }
    }
  }
}

// What a screen reader hears for the controls whose own words do not say it: a drop-down by its row's
// label with its value as the value, a switch by its label, a field by its label, a row that opens
// something as a button named by what it opens, a card's buttons with their device, in each language.
TEST(ShellKeys, ControlsAreNamedForScreenReaders) {
  for (const char* language : {"en", "de", "tr"}) {
    SCOPED_TRACE(language);
    AppWindow w(language, QSize(1280, 720));
    const S s = S::of();
    const QString office = s.t(QStringLiteral("more_for"), {{QStringLiteral("name"), QStringLiteral("Office")}});
    struct Row {
      const char* page;
      const char* control;
      QString name;
      QString value;  // none: not checked
      QAccessible::Role role;
    };
    const Row rows[] = {
        {"settings", "language", s.t(QStringLiteral("language")), s.t(QStringLiteral("language_") + QLatin1String(language)),
         QAccessible::ComboBox},
        {"settings", "quality", s.t(QStringLiteral("default_quality")), s.t(QStringLiteral("q_balanced")),
         QAccessible::ComboBox},
        {"settings", "remote_sound", s.t(QStringLiteral("remote_sound")), {}, QAccessible::CheckBox},
        {"settings", "server", s.t(QStringLiteral("server_address")), {}, QAccessible::EditableText},
        {"settings", "licenses", s.t(QStringLiteral("open_source_licenses")), {}, QAccessible::Button},
        {"home", "partner_id", s.t(QStringLiteral("remote_address")), {}, QAccessible::EditableText},
        {"devices", "device_search", s.t(QStringLiteral("search")), {}, QAccessible::EditableText},
        {"devices", "menu_123456789", office, {}, QAccessible::Button},
        {"devices", "fav_123456789",
         s.t(QStringLiteral("favorite_for"), {{QStringLiteral("name"), QStringLiteral("Office")}}), {},
         QAccessible::Button},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.control);
      w.open(QLatin1String(row.page));
      QWidget* c = live(&w.win, QLatin1String(row.control));
      ASSERT_TRUE(c);
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->text(QAccessible::Name), row.name);
      if (!row.value.isEmpty()) {
        EXPECT_EQ(a->text(QAccessible::Value), row.value);
      }
      EXPECT_EQ(a->role(), row.role);
    }
  }
}

}  // namespace
