// Where the keyboard goes when the app moves it, in a real window with a window manager, against the real
// agent: a tab that closes or fails never hands it to another session's picture; a control that hides
// itself hands it to what takes its place; a dialog that closes, a page built anew and a resized window
// leave the control that has it wholly in sight; the special keys are reached from the toolbar and sent
// as a click sends them; the first time a picture takes the keyboard, a note says how to get it back.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "core/host_controller.hpp"
#include "core/session.hpp"
#include "core/strings.hpp"
#include "core/target.hpp"
#include "ui/session/session_screen.hpp"
#include "ui/tests/agent_home.hpp"
#include "ui/tests/app_window.hpp"
#include "ui/tests/host_world.hpp"
#include "ui/views/keyboard.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/page_views.hpp"
#include "ui/views/toasts.hpp"

using namespace zelk::app;
using namespace zelk::app::testing;

namespace {

constexpr int kVmPort = 21148;
constexpr int kVmApi = 21149;
constexpr const char* kVmToken = "focusTestToken0123456789abcdef";
constexpr const char* kVmPassword = "odak-sifresi-7";

// The real agent that the "vm" sessions connect to, one for the whole program.
class Vm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir;
    home_ = new AgentHome(dir_->path(), QStringLiteral("vm"));
    home_->env.remove("QT_QPA_PLATFORM");
    const QString e = home_->setUp(ZELK_HOST_BIN, kVmPort, kVmApi, QString::fromLatin1(kVmToken),
                                   QString::fromLatin1(kVmPassword));
    ASSERT_TRUE(e.isEmpty()) << e.toStdString();
    agent_ = new RunningAgent(ZELK_HOST_BIN, home_->env, {});
    ASSERT_TRUE(agent_->started());
    api_ = new std::shared_ptr<HostApi>(std::make_shared<HostApi>(kVmApi, QString::fromLatin1(kVmToken)));
  }
  static void TearDownTestSuite() {
    delete api_;
    delete agent_;
    delete home_;
    delete dir_;
  }
  static QString target() { return Target::direct(QStringLiteral("127.0.0.1"), kVmPort).target; }
  static QList<SavedComputer> seed() { return {computer(target(), QStringLiteral("vm"), QStringLiteral("vm"), 1)}; }

  // Opens a session to "vm" and waits until its picture has the keyboard. Gives its tab id.
  static int connectVm(AppWindow& w) {
    // The agent takes one session at a time: the last case's goes first.
    EXPECT_TRUE(spin([&] {
      const auto status = agentStatus(**api_, [](auto done) { return spin(done, 20000); });
      return !agent_->running() || (status && !status->value(QStringLiteral("session")).isObject());
    }, kAgentAnswerMs)) << "the agent kept the last session";
    w.t.sessions.open(Target::direct(QStringLiteral("127.0.0.1"), kVmPort), QString::fromLatin1(kVmPassword));
    const int id = w.t.sessions.sessions().last().id;
    QWidget* view = nullptr;
    const bool up = spin([&] {
      if (!agent_->running()) return true;
      QWidget* screen = live(&w.win, QStringLiteral("session_%1").arg(id));
      view = screen ? live(screen, QStringLiteral("session_view")) : nullptr;
      return view && view->hasFocus();
    }, kAgentAnswerMs);
    EXPECT_TRUE(up && view) << "vm did not connect: the keyboard is on " << nameOf(w.focused()) << ", the screen says "
                            << shownTexts(live(&w.win, QStringLiteral("session_%1").arg(id))).toStdString();
    EXPECT_TRUE(animationsEnded(&w.win));
    return id;
  }

  // Ends the window's sessions before the window goes: a closing session still stores the last
  // thumbnail the agent sends into the window's stores.
  struct EndsSessions {
    AppWindow& w;
    ~EndsSessions() {
      for (const OpenSession& s : QList<OpenSession>(w.t.sessions.sessions())) w.t.sessions.close(s.id);
      EXPECT_TRUE(spin([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const auto status = agentStatus(**api_, [](auto done) { return spin(done, 20000); });
        return !agent_->running() || (status && !status->value(QStringLiteral("session")).isObject());
      }, kAgentAnswerMs)) << "the session did not end";
      settle();
    }
  };

  static QTemporaryDir* dir_;
  static AgentHome* home_;
  static RunningAgent* agent_;
  static std::shared_ptr<HostApi>* api_;
};
std::shared_ptr<HostApi>* Vm::api_ = nullptr;
QTemporaryDir* Vm::dir_ = nullptr;
AgentHome* Vm::home_ = nullptr;
RunningAgent* Vm::agent_ = nullptr;

// Whether the keyboard is on some session's picture, where keys go to a remote computer.
bool onAPicture(QWidget* focused) { return focused && focused->objectName() == QLatin1String("session_view"); }

// Whether all of `w`, with a ring's room around it, shows in its window: not under a bar, not cut by an edge.
bool wholeInSight(QWidget* w) {
  return w && w->isVisible() && w->visibleRegion().boundingRect() == w->rect();
}

// Ctrl+Alt+Home on the picture, by the keys' scan codes as the keyboard sends them.
void ctrlAltHome(QWidget* view) {
  const Qt::KeyboardModifiers ctrlAlt = Qt::ControlModifier | Qt::AltModifier;
  const std::tuple<QEvent::Type, int, quint32, Qt::KeyboardModifiers> keys[] = {
      {QEvent::KeyPress, Qt::Key_Control, 37, Qt::ControlModifier}, {QEvent::KeyPress, Qt::Key_Alt, 64, ctrlAlt},
      {QEvent::KeyPress, Qt::Key_Home, 110, ctrlAlt},                {QEvent::KeyRelease, Qt::Key_Home, 110, ctrlAlt},
      {QEvent::KeyRelease, Qt::Key_Alt, 64, Qt::ControlModifier},    {QEvent::KeyRelease, Qt::Key_Control, 37, {}}};
  for (const auto& [type, key, scan, mods] : keys) {
    QWidget* to = QApplication::focusWidget() ? QApplication::focusWidget() : view;
    QKeyEvent e(type, key, mods, scan, 0, 0);
    QCoreApplication::sendEvent(to, &e);
  }
}

// With "vm" connected, a tab to an address where nothing listens fails and is closed by the keyboard,
// each way a tab closes: the keyboard goes to the tab strip (or, where there is none, somewhere on the
// screen now shown that sends nothing to the remote computer), never to "vm"'s picture, and the next key
// stays in the app.
TEST_F(Vm, ClosingAFailedTabNeverHandsTheKeyboardToALiveSession) {
  enum class Way { cardCloseBySpace, cardCloseByEnter, stripCloseBySpace };
  struct Case {
    int width;
    const char* language;
    Way way;
  };
  const Case cases[] = {{1280, "en", Way::cardCloseBySpace}, {1280, "de", Way::stripCloseBySpace},
                        {1280, "tr", Way::cardCloseByEnter}, {500, "en", Way::cardCloseBySpace},
                        {500, "de", Way::cardCloseByEnter}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + c.language + " " + std::to_string(int(c.way)));
    AppWindow w(c.language, QSize(c.width, 720), true, seed());
    EndsSessions ends{w};
    // The user works with the keyboard from the start.
    w.open(QStringLiteral("home"));
    ASSERT_NO_FATAL_FAILURE(w.tabOnto(live(&w.win, QStringLiteral("partner_id"))));
    const int vm = connectVm(w);
    // The user works with the keyboard: the failed tab's own place has it once it fails.
    w.t.sessions.open(Target::direct(QStringLiteral("127.0.0.1"), 1), QStringLiteral("pw"));
    const int failed = w.t.sessions.sessions().last().id;
    QPushButton* close = nullptr;
    ASSERT_TRUE(spin([&] {
      QWidget* screen = live(&w.win, QStringLiteral("session_%1").arg(failed));
      close = screen ? live<QPushButton>(screen, QStringLiteral("session_close")) : nullptr;
      return close && close->text() == S::of().t(QStringLiteral("close"));
    }, 60000)) << "the tab did not fail";
    ASSERT_TRUE(animationsEnded(&w.win));
    QWidget* closer = c.way == Way::stripCloseBySpace ? live(&w.win, QStringLiteral("tab_close_%1").arg(failed))
                                                      : static_cast<QWidget*>(close);
    ASSERT_TRUE(closer);
    // By Tab from where the failed tab put the keyboard, as the user goes.
    for (int i = 0; i < 40 && w.focused() != closer; ++i) w.press(Qt::Key_Tab);
    ASSERT_EQ(w.focused(), closer) << "Tab did not reach " << nameOf(closer);
    w.press(c.way == Way::cardCloseByEnter ? Qt::Key_Return : Qt::Key_Space);
    ASSERT_TRUE(spin([&] { return w.t.sessions.sessions().size() == 1; }));
    ASSERT_EQ(w.t.sessions.selected(), std::optional<int>(vm));
    ASSERT_TRUE(animationsEnded(&w.win));
    settle();
    QWidget* at = w.focused();
    EXPECT_FALSE(onAPicture(at)) << "the keyboard went to vm's picture";
    EXPECT_TRUE(wholeInSight(at)) << nameOf(at) << " is not in sight";
    if (c.width >= 1280) {
      EXPECT_EQ(nameOf(at), "tab_" + std::to_string(vm));
    }
    EXPECT_TRUE(showsKeyboardFocus(at)) << nameOf(at) << " shows no ring";
  }
}

// Hide toolbar pressed by a key after Ctrl+Alt+Home hands the keyboard to Show toolbar, and Show toolbar
// pressed by a key hands it back to Hide toolbar; the Special keys toggle pressed by a key hands it into
// the keys, and closing the keys from the toolbar leaves it on the toggle.
TEST_F(Vm, ControlsThatHideThemselvesHandTheKeyboardOn) {
  struct Step {
    const char* press;  // a control reached by Tab from the toolbar's first
    Qt::Key key;
    const char* then;
  };
  const Step steps[] = {{"hide_toolbar", Qt::Key_Space, "show_toolbar"},
                        {"show_toolbar", Qt::Key_Return, "hide_toolbar"},
                        {"special_keys_toggle", Qt::Key_Space, "key_Esc"}};
  for (const int width : {1280, 500}) {
    SCOPED_TRACE(width);
    AppWindow w("en", QSize(width, 720), true, seed());
    EndsSessions ends{w};
    const int vm = connectVm(w);
    QWidget* screen = live(&w.win, QStringLiteral("session_%1").arg(vm));
    ASSERT_TRUE(screen);
    QWidget* view = live(screen, QStringLiteral("session_view"));
    ctrlAltHome(view);
    ASSERT_EQ(nameOf(w.focused()), "session_disconnect");
    for (const Step& step : steps) {
      SCOPED_TRACE(step.press);
      // By Tab, as the user goes (the toolbar's own order).
      for (int i = 0; i < 20 && nameOf(w.focused()) != step.press; ++i) w.press(Qt::Key_Tab);
      ASSERT_EQ(nameOf(w.focused()), step.press);
      w.press(step.key);
      settle();
      QWidget* at = w.focused();
      EXPECT_EQ(nameOf(at), step.then);
      EXPECT_TRUE(wholeInSight(at)) << nameOf(at) << " is not in sight";
      EXPECT_TRUE(showsKeyboardFocus(at)) << nameOf(at) << " shows no ring";
      // A typed letter stays in the app.
      EXPECT_FALSE(onAPicture(at));
    }
  }
}

// The special-keys bar from the keyboard: Tab from the toolbar's last control reaches the row; the arrows,
// Home and End go along every one of its keys, each scrolled wholly into view with its ring; Space and
// Enter send a key as its click does (a latched Ctrl shows latched); Shift+Tab goes back to the toolbar
// and Escape gives the keyboard back to the picture, as from the toolbar.
TEST_F(Vm, TheSpecialKeysAreReachedByKeyboard) {
  for (const int width : {1280, 500}) {
    SCOPED_TRACE(width);
    AppWindow w("en", QSize(width, 720), true, seed());
    EndsSessions ends{w};
    const int vm = connectVm(w);
    QWidget* screen = live(&w.win, QStringLiteral("session_%1").arg(vm));
    QWidget* view = live(screen, QStringLiteral("session_view"));
    // The bar opened with a click, which leaves the keyboard with the picture.
    click(live(screen, QStringLiteral("special_keys_toggle")));
    ASSERT_TRUE(spin([&] { return live(screen, QStringLiteral("special_keys_bar")) != nullptr; }));
    QWidget* bar = live(screen, QStringLiteral("special_keys_bar"));
    view->setFocus(Qt::MouseFocusReason);
    ctrlAltHome(view);
    for (int i = 0; i < 20 && !bar->isAncestorOf(w.focused()); ++i) w.press(Qt::Key_Tab);
    ASSERT_EQ(nameOf(w.focused()), "key_Esc") << "Tab did not reach the keys";
    QStringList reached{QStringLiteral("key_Esc")};
    for (int i = 0; i < 40; ++i) {
      w.press(Qt::Key_Right);
      QWidget* at = w.focused();
      if (reached.contains(at->objectName())) break;
      reached << at->objectName();
      EXPECT_TRUE(wholeInSight(at)) << nameOf(at) << " is not in sight";
      EXPECT_TRUE(showsKeyboardFocus(at)) << nameOf(at) << " shows no ring";
    }
    EXPECT_EQ(reached.size(), 31) << reached.join(QLatin1Char(' ')).toStdString();
    w.press(Qt::Key_Home);
    EXPECT_EQ(nameOf(w.focused()), "key_Esc");
    w.press(Qt::Key_End);
    EXPECT_EQ(nameOf(w.focused()), "key_Ctrl+Alt+Del");
    // Ctrl latched by Space, End sent with it by Enter: the latch goes as after clicks.
    auto* ctrl = live<QPushButton>(bar, QStringLiteral("key_Ctrl"));
    ASSERT_TRUE(ctrl);
    ctrl->setFocus(Qt::TabFocusReason);
    w.press(Qt::Key_Space);
    EXPECT_TRUE(ctrl->property("latched").toBool()) << "Space did not latch Ctrl";
    live(bar, QStringLiteral("key_End"))->setFocus(Qt::TabFocusReason);
    w.press(Qt::Key_Return);
    EXPECT_FALSE(ctrl->property("latched").toBool()) << "End was not sent with Ctrl";
    // The key the keyboard was on is the row's stop: back to the toolbar and into the row again.
    w.press(Qt::Key_Backtab);
    EXPECT_EQ(nameOf(w.focused()), "hide_toolbar");
    w.press(Qt::Key_Tab);
    EXPECT_EQ(nameOf(w.focused()), "key_End");
    w.press(Qt::Key_Escape);
    EXPECT_EQ(w.focused(), view) << "Escape did not give the keyboard back to the picture";
  }
}

// The first time the picture takes the keyboard in a session, a note in the UI's language says how to
// take it back; it goes by itself, and the picture taking the keyboard again says nothing more.
TEST_F(Vm, TheWayOutIsShownOnceASession) {
  const std::pair<const char*, const char*> languages[] = {{"en", "Ctrl+Alt+Home"}, {"de", "Strg+Alt+Pos1"},
                                                           {"tr", "Ctrl+Alt+Home"}};
  for (const auto& [language, chord] : languages) {
    SCOPED_TRACE(language);
    AppWindow w(language, QSize(1280, 720), true, seed());
    EndsSessions ends{w};
    const int vm = connectVm(w);
    QWidget* screen = live(&w.win, QStringLiteral("session_%1").arg(vm));
    Toast* note = Toast::shownIn(screen);
    ASSERT_TRUE(note) << "no note";
    EXPECT_EQ(note->message(), S::of().t(QStringLiteral("keyboard_way_out")));
    EXPECT_TRUE(note->message().contains(QLatin1String(chord))) << note->message().toStdString();
    EXPECT_NE(S::of().t(QStringLiteral("keyboard_way_out")), QStringLiteral("keyboard_way_out"));
    EXPECT_TRUE(spin([&] { return Toast::shownIn(screen) == nullptr; }, 30000)) << "the note stayed";
    QWidget* view = live(screen, QStringLiteral("session_view"));
    ctrlAltHome(view);
    w.press(Qt::Key_Escape);
    ASSERT_EQ(w.focused(), view);
    settle();
    EXPECT_EQ(Toast::shownIn(screen), nullptr) << "the note came again";
  }
}

// A focused control moved out of sight by a resize comes back into it: the last card's favourite button
// at 1280 px, the window made 500 px wide, where the cards stand one below the other.
TEST(FocusInSight, AResizedWindowKeepsTheFocusedControlInSight) {
  const std::pair<const char*, const char*> rows[] = {{"en", "devices"}, {"de", "devices"}, {"tr", "devices"},
                                                      {"en", "home"},    {"de", "home"}};
  for (const auto& [language, pageName] : rows) {
    SCOPED_TRACE(std::string(language) + " " + pageName);
    // Six computers: three to a row at 1280 px, one below the other at 500 px.
    QList<SavedComputer> six;
    for (int i = 1; i <= 6; ++i)
      six << computer(QString::number(100000000 + i), i == 6 ? QStringLiteral("vm") : QStringLiteral("pc%1").arg(i),
                      QString(), i);
    AppWindow w(language, QSize(1280, 720), true, six);
    w.open(QLatin1String(pageName));
    QWidget* fav = nullptr;
    for (int i = 6; i >= 1 && !fav; --i) fav = live(&w.win, QStringLiteral("fav_%1").arg(100000000 + i));
    ASSERT_TRUE(fav);
    ASSERT_NO_FATAL_FAILURE(w.tabOnto(fav));
    w.win.resize(500, 720);
    // The same control, or the one a page built anew for the new width made in its place (Home's board,
    // narrower, may hold fewer cards: then another of its controls).
    const std::string name = nameOf(fav);
    const bool same = std::string(pageName) == "devices";
    EXPECT_TRUE(spin([&] { return (!same || nameOf(w.focused()) == name) && wholeInSight(w.focused()); }))
        << nameOf(w.focused()) << " is not in sight";
  }
}

// On the remote-access page at 500 px, over the real agent: "Start service" pressed by a key leaves the
// keyboard on a control wholly in sight (the first that came with the running agent, above its
// settings), and Escape on the server address dialog gives the keyboard back to its row, in sight above
// the bottom bar.
TEST(FocusInSight, TheRemoteAccessPageKeepsTheKeyboardInSight) {
  uiApp();  // the signalling server's output is read through the application's loop
  HostWorld world;
  ASSERT_TRUE(world.init());
  for (const char* language : {"de", "en"}) {
    SCOPED_TRACE(language);
    AppWindow w(language, QSize(500, 720), true, twoComputers(), "light", world.home());
    QWidget* page = w.open(QStringLiteral("access"));
    ASSERT_TRUE(page);
    HostController& host = w.t.host;
    if (!world.hostRunning()) {
      ASSERT_TRUE(HostWorld::refreshUntil(host, [&] { return host.phase == HostPhase::stopped; }, 120000));
      QWidget* start = nullptr;
      ASSERT_TRUE(spin([&] { return (start = live(page, QStringLiteral("host_start"))) && start->isEnabled(); }));
      ASSERT_NO_FATAL_FAILURE(w.tabOnto(start));
      w.press(Qt::Key_Space);
    }
    ASSERT_TRUE(HostWorld::refreshUntil(host, [&] {
      return (host.phase == HostPhase::running && host.online()) || host.phase == HostPhase::failed;
    }, 120000));
    ASSERT_EQ(host.phase, HostPhase::running);
    ASSERT_TRUE(animationsEnded(&w.win));
    settle();
    if (std::string(language) == "de") {
      QWidget* at = w.focused();
      ASSERT_TRUE(at && page->isAncestorOf(at)) << "the keyboard left the page for " << nameOf(at);
      EXPECT_TRUE(wholeInSight(at)) << nameOf(at) << " is not in sight";
      // Nothing that came with the running agent is skipped: the keyboard is on the first of them.
      EXPECT_NE(nameOf(at), "set_perm");
    }
    QWidget* row = live(page, QStringLiteral("host_server"));
    ASSERT_TRUE(row);
    ASSERT_NO_FATAL_FAILURE(w.tabOnto(row));
    w.press(Qt::Key_Return);
    ASSERT_TRUE(spin([&] { return !ModalOverlay::openIn(&w.win).isEmpty(); })) << "no dialog";
    ASSERT_TRUE(animationsEnded(&w.win));
    // Meanwhile the page behind the dialog moved (a refresh, the user's wheel): the row went down out of
    // sight.
    auto* area = qobject_cast<QScrollArea*>(page->findChild<PageFrame*>());
    ASSERT_TRUE(area);
    area->verticalScrollBar()->setValue(0);
    w.press(Qt::Key_Escape);
    ASSERT_TRUE(spin([&] { return ModalOverlay::openIn(&w.win).isEmpty(); }));
    settle();
    EXPECT_EQ(w.focused(), row);
    EXPECT_TRUE(spin([&] { return wholeInSight(row); })) << "the row is not in sight";
  }
}

}  // namespace
