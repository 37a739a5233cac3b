// The shell, the home pages, the device cards and the connect flow driven through their object names,
// with stand-ins for the session screen, the host panel and the settings.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QToolTip>

#include "core/app_update.hpp"
#include "core/strings.hpp"
#include "ui/home/connect.hpp"
#include "ui/home/device_card.hpp"
#include "ui/home/device_grid.hpp"
#include "ui/home/home_screen.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/title_bar.hpp"
#include "ui/tests/screens_fixture.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/page_views.hpp"
#include "ui/views/toasts.hpp"

using namespace zelk::app;
using namespace zelk::app::testing;

namespace {

template <class T = QWidget>
T* find(QWidget& root, const QString& name) {
  T* w = root.findChild<T*>(name);
  if (!w) ADD_FAILURE() << "no widget " << name.toStdString();
  return w;
}

void click(QWidget* w) {
  ASSERT_TRUE(w);
  QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
  settle();
}

void type(QLineEdit* field, const QString& text) {
  field->setFocus();
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, text);
}

class Screens : public ::testing::Test {
 protected:
  void SetUp() override { S::setLanguage("en"); }

  // A shell in test mode (no title bar), wide unless told.
  std::unique_ptr<AppShell> makeShell(TestContext& t, int width = 1100) {
    auto shell = std::make_unique<AppShell>(*t, standIns.factory(true));
    shell->resize(width, 760);
    shell->show();
    settle();
    return shell;
  }
  QString shownBody(AppShell& shell) { return find<QStackedWidget>(shell, "body")->currentWidget()->objectName(); }

  StandIns standIns;
};

// ---- connect flow ----

TEST_F(Screens, ConnectCardAsksForPasswordAndHonoursRemember) {
  for (bool remember : {false, true}) {
    TestContext t;
    auto shell = makeShell(t);
    type(find<QLineEdit>(*shell, "partner_id"), "123 456 789");
    click(find(*shell, "partner_connect"));
    auto* field = find<QLineEdit>(*shell, "password");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(find<QLabel>(*shell, "dialog_title")->text(), "123 456 789");
    EXPECT_EQ(shell->findChild<QLabel*>("pw_target"), nullptr);  // not saved: no second line
    EXPECT_EQ(shell->findChild<QLabel*>("pw_wrong"), nullptr);
    auto* box = find<QCheckBox>(*shell, "remember");
    EXPECT_FALSE(box->isChecked());
    // Connect with an empty field keeps the dialog open.
    click(find(*shell, "pw_ok"));
    ASSERT_EQ(ModalOverlay::openIn(shell.get()).size(), 1);
    EXPECT_TRUE(t.sessions.sessions().isEmpty());
    QTest::keyClicks(field, "  ");  // blanks are a password as typed
    if (remember) box->setChecked(true);
    click(find(*shell, "pw_ok"));
    EXPECT_TRUE(ModalOverlay::openIn(shell.get()).isEmpty());
    ASSERT_EQ(t.sessions.sessions().size(), 1);
    const OpenSession& s = t.sessions.sessions()[0];
    EXPECT_EQ(s.target.target, "123456789");
    EXPECT_EQ(s.password, QString("  "));
    EXPECT_EQ(s.remember, remember);
    EXPECT_EQ(t.sessions.selected(), s.id);
    EXPECT_EQ(shownBody(*shell), QString("session_screen_%1").arg(s.id));
    // The field keeps its text.
    EXPECT_EQ(find<QLineEdit>(*shell, "partner_id")->text(), "123 456 789");
  }
}

TEST_F(Screens, StoredPasswordOpensAtOnceAndAMissingOneAsks) {
  SavedComputer withPw = computer("111222333", "Office", "desk");
  withPw.hasPassword = true;
  SavedComputer lost = computer("444555666", "Lost", "");
  lost.hasPassword = true;  // flag set, secret missing
  TestContext t({withPw, lost});
  t.secrets.secrets["pw:111222333"] = "stored-pw";
  auto shell = makeShell(t);
  type(find<QLineEdit>(*shell, "partner_id"), "111-222-333");
  click(find(*shell, "partner_connect"));
  EXPECT_TRUE(ModalOverlay::openIn(shell.get()).isEmpty());
  ASSERT_EQ(t.sessions.sessions().size(), 1);
  EXPECT_EQ(t.sessions.sessions()[0].password, QString("stored-pw"));
  EXPECT_TRUE(t.sessions.sessions()[0].remember);

  // The second connect to the open target, typed another way, only selects its tab.
  t.sessions.show(std::nullopt);
  settle();
  EXPECT_EQ(shownBody(*shell), "home");
  type(find<QLineEdit>(*shell, "partner_id"), "111 222 333");
  QTest::keyClick(find<QLineEdit>(*shell, "partner_id"), Qt::Key_Return);
  settle();
  EXPECT_TRUE(ModalOverlay::openIn(shell.get()).isEmpty());
  EXPECT_EQ(t.sessions.sessions().size(), 1);
  EXPECT_EQ(t.sessions.selected(), t.sessions.sessions()[0].id);
  EXPECT_EQ(standIns.sessionScreensMade, 1);

  // Saved with a title: the title is the name and the ID stands under it.
  type(find<QLineEdit>(*shell, "partner_id"), "444555666");
  click(find(*shell, "partner_connect"));
  ASSERT_EQ(ModalOverlay::openIn(shell.get()).size(), 1);
  EXPECT_EQ(find<QLabel>(*shell, "dialog_title")->text(), "Lost");
  EXPECT_EQ(find<QLabel>(*shell, "pw_target")->text(), "444 555 666");
  // A click outside dismisses it and nothing opens.
  QTest::mouseClick(ModalOverlay::openIn(shell.get())[0], Qt::LeftButton, {}, QPoint(3, 3));
  settle();
  EXPECT_TRUE(ModalOverlay::openIn(shell.get()).isEmpty());
  EXPECT_EQ(t.sessions.sessions().size(), 1);
}

TEST_F(Screens, InvalidAddressShowsErrorUntilTheNextEdit) {
  TestContext t;
  auto shell = makeShell(t);
  auto* field = find<QLineEdit>(*shell, "partner_id");
  type(field, "12 345");
  QTest::keyClick(field, Qt::Key_Return);
  auto* error = find<QLabel>(*shell, "partner_error");
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->text(), "Enter a valid ID (9 digits) or address.");
  EXPECT_TRUE(ModalOverlay::openIn(shell.get()).isEmpty());
  QTest::keyClicks(field, "6");
  EXPECT_FALSE(error->isVisible());
  EXPECT_TRUE(t.sessions.sessions().isEmpty());
}

// A desktop with no secure store: the dialog does not offer to remember the password, and says why,
// rather than promising to keep it securely and then keeping it nowhere.
TEST_F(Screens, PasswordDialogOffersNoRememberingWithoutASecureStore) {
  TestContext t;
  t.secrets.noStore = true;
  QWidget win;
  win.resize(800, 600);
  win.show();
  std::vector<std::optional<PasswordResult>> got;
  askPassword(*t, &win, *Target::parse("10.1.2.3"), [&](auto r) { got.push_back(r); }, true, false);
  auto* box = find<QCheckBox>(win, "remember");
  EXPECT_FALSE(box->isEnabled());
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(find<QLabel>(win, "remember_hint")->text(),
            S(QStringLiteral("en")).t(QStringLiteral("remember_password_unavailable")));
  QTest::keyClicks(find<QLineEdit>(win, "password"), "pw");
  QTest::keyClick(find<QLineEdit>(win, "password"), Qt::Key_Return);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0]);
  EXPECT_FALSE(got[0]->remember);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The pointer resting on the disabled box says why, in the user's language.
  for (const char* lang : {"tr", "en", "de"}) {
    S::setLanguage(lang);
    askPassword(*t, &win, *Target::parse("10.1.2.3"), {}, true, false);
    auto* off = find<QCheckBox>(win, "remember");
    ASSERT_FALSE(off->isEnabled());
    QHelpEvent hover(QEvent::ToolTip, off->rect().center(), off->mapToGlobal(off->rect().center()));
    QCoreApplication::sendEvent(off, &hover);
    EXPECT_EQ(QToolTip::text(), S(QString::fromLatin1(lang)).t(QStringLiteral("remember_password_no_store"))) << lang;
    QToolTip::hideText();
    ModalOverlay::openIn(&win).last()->dismiss();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  S::setLanguage("en");
}

TEST_F(Screens, PasswordDialogRetryAndRememberPreset) {
  TestContext t;
  QWidget win;
  win.resize(800, 600);
  win.show();
  std::vector<std::optional<PasswordResult>> got;
  askPassword(*t, &win, *Target::parse("10.1.2.3"), [&](auto r) { got.push_back(r); }, true, true);
  EXPECT_EQ(find<QLabel>(win, "pw_wrong")->text(), "Wrong password.");
  EXPECT_TRUE(find<QCheckBox>(win, "remember")->isChecked());
  EXPECT_EQ(find<QLabel>(win, "dialog_title")->text(), "10.1.2.3:21118");
  // The eye shows and hides the text.
  auto* field = find<QLineEdit>(win, "password");
  auto* eye = field->findChild<QAbstractButton*>("password_toggle");
  ASSERT_TRUE(eye);
  EXPECT_EQ(eye->toolTip(), "Show password");
  eye->click();
  EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(eye->toolTip(), "Hide password");
  find<QCheckBox>(win, "remember")->setChecked(false);
  QTest::keyClicks(field, "pw");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->password, "pw");
  EXPECT_FALSE(got[0]->remember);
  settle();
  // Cancel gives nothing.
  askPassword(*t, &win, *Target::parse("10.1.2.3"), [&](auto r) { got.push_back(r); });
  EXPECT_FALSE(find<QCheckBox>(win, "remember")->isChecked());
  click(find(win, "pw_cancel"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1]);
}

TEST_F(Screens, NoDialogOnceTheCallingViewIsGone) {
  TestContext t;
  QWidget win;
  win.show();
  auto* view = new QWidget(&win);
  QPointer<QWidget> guard(view);
  // The view went away before the dialog could open: nothing is asked and nothing opens.
  delete view;
  connectTo(*t, guard, *Target::parse("123456789"));
  EXPECT_TRUE(ModalOverlay::openIn(&win).isEmpty());
  EXPECT_TRUE(t.sessions.sessions().isEmpty());
}

// ---- shell and tabs ----

TEST_F(Screens, TabsSelectCloseAndEndTheirSessions) {
  TestContext t({computer("111111111", "One"), computer("222222222", "Two"), computer("333333333", "Three")});
  auto shell = makeShell(t);
  EXPECT_FALSE(find(*shell, "tab_row")->isVisible());  // no tab open: no strip
  for (const char* id : {"111111111", "222222222", "333333333"}) t.sessions.open(*Target::parse(id), "pw");
  settle();
  EXPECT_TRUE(find(*shell, "tab_row")->isVisible());
  const auto ids = [&] {
    QList<int> out;
    for (const OpenSession& s : t.sessions.sessions()) out << s.id;
    return out;
  };
  const QList<int> tabs = ids();
  ASSERT_EQ(tabs.size(), 3);
  EXPECT_EQ(find<QLabel>(*find(*shell, QString("tab_%1").arg(tabs[1])), "tab_label")->text(), "Two");
  // A screen reader hears which session each close button ends.
  EXPECT_EQ(find(*shell, QString("tab_close_%1").arg(tabs[1]))->accessibleName(), "Disconnect from Two");
  click(find(*shell, "tab_home"));
  EXPECT_FALSE(t.sessions.selected());
  EXPECT_EQ(shownBody(*shell), "home");
  click(find(*shell, QString("tab_%1").arg(tabs[1])));
  EXPECT_EQ(t.sessions.selected(), tabs[1]);
  EXPECT_EQ(shownBody(*shell), QString("session_screen_%1").arg(tabs[1]));
  // Hidden screens stay alive.
  EXPECT_EQ(standIns.sessionScreensGone, 0);
  QPointer<QWidget> middle = shell->sessionScreen(tabs[1]);
  ASSERT_TRUE(middle);

  // Not connected: closes without asking; the tab in its place is selected; its screen goes.
  click(find(*shell, QString("tab_close_%1").arg(tabs[1])));
  EXPECT_TRUE(ModalOverlay::openIn(shell.get()).isEmpty());
  EXPECT_EQ(ids(), (QList<int>{tabs[0], tabs[2]}));
  EXPECT_EQ(t.sessions.selected(), tabs[2]);
  EXPECT_FALSE(middle);
  EXPECT_EQ(standIns.sessionScreensGone, 1);

  // Connected: asks; cancel keeps the tab and its screen, confirm closes it.
  t.sessions.update(tabs[2], true, "three-host");
  settle();
  EXPECT_EQ(shell->connectedSeen(), 1);
  click(find(*shell, QString("tab_close_%1").arg(tabs[2])));
  ASSERT_EQ(ModalOverlay::openIn(shell.get()).size(), 1);
  EXPECT_EQ(find<QLabel>(*shell, "confirm_message")->text(), "Three");
  click(find(*shell, "confirm_cancel"));
  EXPECT_EQ(ids(), (QList<int>{tabs[0], tabs[2]}));
  EXPECT_EQ(standIns.sessionScreensGone, 1);
  click(find(*shell, QString("tab_close_%1").arg(tabs[2])));
  click(find(*shell, "confirm_ok"));
  EXPECT_EQ(ids(), QList<int>{tabs[0]});
  EXPECT_EQ(t.sessions.selected(), tabs[0]);  // the closed one was last: the new last
  EXPECT_EQ(standIns.sessionScreensGone, 2);
  EXPECT_EQ(shell->connectedSeen(), 0);
  click(find(*shell, QString("tab_close_%1").arg(tabs[0])));
  EXPECT_TRUE(t.sessions.sessions().isEmpty());
  EXPECT_EQ(shownBody(*shell), "home");
  EXPECT_EQ(standIns.sessionScreensGone, 3);
}

// The dark band's controls (the sidebar's entries, the session tabs, the window's caption buttons) show a
// fill other than their rest one under the pointer, and their words and icons read at 4.5:1 on it.
TEST_F(Screens, TheBandsHoversShowAndRead) {
  TestContext t({computer("111111111", "One")});
  auto shell = makeShell(t);
  t.sessions.open(*Target::parse("111111111"), "pw");
  settle();
  click(find(*shell, "tab_home"));  // the session's tab stands unselected
  applyTheme(uiApp(), buildTheme(Brightness::light));  // the band is the same in both
  QWidget band;  // the title bar's, beside the shell's window
  band.setObjectName("band");
  band.setAttribute(Qt::WA_StyledBackground);
  band.setStyleSheet(QStringLiteral("QWidget#band { background: %1; }").arg(QColor::fromRgba(Brand::band).name()));
  auto* row = new QHBoxLayout(&band);
  auto* minimize = new CaptionButton(QStringLiteral("remove"), 17, false);
  auto* close = new CaptionButton(QStringLiteral("close"), 17, true);
  row->addWidget(minimize);
  row->addWidget(close);
  band.move(1150, 100);
  band.show();
  QWidget away;  // where the pointer rests before and after
  away.resize(40, 40);
  away.move(1200, 0);
  away.show();
  const QString tab = QString("tab_%1").arg(t.sessions.sessions().first().id);
  // Each control's fill, clear of its rounded corners.
  const std::vector<std::tuple<const char*, QWidget*, QMargins>> rows = {
      {"sidebar entry", find(*shell, "nav_devices"), QMargins(16, 6, 16, 6)},
      {"session tab", find(*shell, tab), QMargins(8, 4, 8, 2)},
      {"caption button", minimize, QMargins(2, 2, 2, 2)},
      {"closing caption button", close, QMargins(2, 2, 2, 2)},
  };
  for (const auto& [name, w, inside] : rows) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(w);
    QWidget* root = w->window();
    const QRect r = QRect(w->mapTo(root, QPoint(0, 0)), w->size()).marginsRemoved(inside);
    QTest::mouseMove(&away, QPoint(5, 5));
    settle();
    const QColor rest = inkAndBackground(root->grab().toImage(), r).second;
    QTest::mouseMove(w, w->rect().center());
    settle();
    ASSERT_TRUE(w->underMouse());
    const auto [ink, hover] = inkAndBackground(root->grab().toImage(), r);
    EXPECT_NE(hover.name().toStdString(), rest.name().toStdString()) << "no change under the pointer";
    EXPECT_GE(contrastRatio(ink, hover), 4.5) << ink.name().toStdString() << " on " << hover.name().toStdString();
    std::printf("hover %-24s rest %s, hover %s %.2f:1\n", name, rest.name().toLatin1().constData(),
                hover.name().toLatin1().constData(), contrastRatio(ink, hover));
  }
  QTest::mouseMove(&away, QPoint(5, 5));
}

// Behind a session tab the home screen runs no animation: the pulsing dot of a connecting session's chip
// pauses, and goes on once the home screen is shown again.
TEST_F(Screens, HiddenHomePausesItsPulsingDots) {
  TestContext t({computer("111111111", "One")});
  auto shell = makeShell(t);
  t.sessions.open(*Target::parse("111111111"), "pw");
  const int tab = t.sessions.sessions().last().id;
  t.sessions.show(std::nullopt);
  settle();
  QWidget* home = find(*shell, "home");
  ASSERT_TRUE(home);
  auto pulsing = [&] {
    QList<StatusDot*> out;
    // StatusDot has no meta-object of its own, so findChildren would give every widget.
    for (QWidget* w : home->findChildren<QWidget*>())
      if (auto* d = dynamic_cast<StatusDot*>(w); d && d->pulsing()) out << d;
    return out;
  };
  auto shownAndAnimating = [&] {
    int n = 0;
    for (StatusDot* d : pulsing()) {
      EXPECT_EQ(d->animating(), d->isVisible());
      n += d->isVisible();
    }
    return n;
  };
  EXPECT_GE(shownAndAnimating(), 1) << "the connecting session's chip";
  t.sessions.show(tab);
  settle();
  EXPECT_FALSE(home->isVisible());
  ASSERT_FALSE(pulsing().isEmpty());
  for (StatusDot* d : pulsing()) EXPECT_FALSE(d->animating());
  t.sessions.show(std::nullopt);
  settle();
  EXPECT_GE(shownAndAnimating(), 1);
}

// A new home page fades in and slides up into its place at once, then stands as any page.
TEST_F(Screens, ANewPageFadesAndSlidesIn) {
  TestContext t;
  auto shell = makeShell(t);
  HomeScreen* home = nullptr;
  for (QWidget* w : shell->findChildren<QWidget*>())
    if (!home) home = dynamic_cast<HomeScreen*>(w);
  ASSERT_TRUE(home);
  SteppedClock clock;
  clock.install();
  click(find(*shell, "nav_devices"));
  ASSERT_TRUE(clock.waitTillRunning());
  QWidget* page = home->page();
  ASSERT_TRUE(page && home->pageId() == "devices");
  auto* entrance = dynamic_cast<PageEntrance*>(page->graphicsEffect());
  ASSERT_TRUE(entrance);
  clock.step(PageEntrance::kDurationMs / 4);
  EXPECT_GT(entrance->progress(), 0.0);
  EXPECT_LT(entrance->progress(), 1.0);
  // Halfway, the home screen shows the page fainter and lower than in its place: its first lines of pixels
  // are still the page's background where, once in place, its content begins.
  const QImage midway = home->grab().toImage();
  clock.step(PageEntrance::kDurationMs);
  settle();
  EXPECT_EQ(page->graphicsEffect(), nullptr) << "done, the page stands without an effect";
  const QImage placed = home->grab().toImage();
  const QRect area(page->mapTo(home, QPoint(0, 0)), page->size());
  EXPECT_NE(midway.copy(area), placed.copy(area));
  // Where the page's first content stands once in place, midway there is still the page's plain
  // background: the content is on its way up.
  auto row = [&](const QImage& img, int y) { return img.copy(area.left(), y, area.width(), 1); };
  int first = area.top() + 1;
  while (first < area.bottom() && row(placed, first) == row(placed, area.top())) ++first;
  ASSERT_GT(first, area.top() + PageEntrance::kRise) << "the page has no plain top to compare";
  EXPECT_NE(row(placed, first), row(placed, first - 4));
  EXPECT_EQ(row(midway, first), row(midway, first - 4));
  clock.uninstall();
}

// The tab a key steps to, Home being tab 0: Ctrl+Tab and its kin go round, the arrow keys stop at the
// ends.
TEST(TabSteps, RoundForCtrlTabHeldAtTheEndsForArrows) {
  struct Case {
    int count, at, by;
    bool round;
    int to;
  };
  const Case cases[] = {
      {3, 0, 1, true, 1},  {3, 1, 1, true, 2},  {3, 2, 1, true, 0},   {3, 0, -1, true, 2}, {3, 2, -1, true, 1},
      {1, 0, 1, true, 0},  {1, 0, -1, true, 0}, {3, 2, 1, false, 2},  {3, 0, -1, false, 0}, {3, 1, -1, false, 0},
      {3, 1, 1, false, 2}, {0, 0, 1, true, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stepTab(c.count, c.at, c.by, c.round), c.to)
        << c.count << " tabs, from " << c.at << " by " << c.by << (c.round ? " round" : " held");
}

TEST_F(Screens, NarrowWindowHasNoStripButChipsSwitchAndClose) {
  TestContext t({computer("111111111", "One")});
  auto shell = makeShell(t, 600);
  t.sessions.open(*Target::parse("111111111"), "pw");
  t.sessions.open(*Target::parse("222222222"), "pw");
  const int first = t.sessions.sessions()[0].id, second = t.sessions.sessions()[1].id;
  t.sessions.update(first, true, "one-host");
  t.sessions.show(std::nullopt);
  settle();
  EXPECT_FALSE(find(*shell, "tab_row")->isVisible());
  click(find(*shell, QString("chip_%1").arg(second)));
  EXPECT_EQ(t.sessions.selected(), second);
  t.sessions.show(std::nullopt);
  settle();
  // From the keyboard too: the chip is a stop, and Space or Enter opens its session.
  for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
    QWidget* chip = find(*shell, QString("chip_%1").arg(second));
    ASSERT_TRUE(chip->focusPolicy() & Qt::TabFocus);
    chip->setFocus(Qt::TabFocusReason);
    QTest::keyClick(chip, key);
    EXPECT_EQ(t.sessions.selected(), second) << key;
    t.sessions.show(std::nullopt);
    settle();
  }
  // The chip closes a connected session at once, without the strip's question.
  EXPECT_EQ(find(*shell, QString("chip_close_%1").arg(first))->accessibleName(), "Disconnect from One");
  click(find(*shell, QString("chip_close_%1").arg(first)));
  EXPECT_TRUE(ModalOverlay::openIn(shell.get()).isEmpty());
  ASSERT_EQ(t.sessions.sessions().size(), 1);
  EXPECT_EQ(t.sessions.sessions()[0].id, second);
  // Widening the window brings the strip.
  shell->resize(900, 700);
  settle();
  EXPECT_TRUE(find(*shell, "tab_row")->isVisible());
}

// A stand-in agent for the update commands: it reports the version in the file beside it as
// downloaded and ready.
TEST_F(Screens, UpdateBannerLaterHidesUntilAnotherVersion) {
  TestContext t;
  const QString host = t.dir.filePath("fake-host.sh");
  {
    QFile f(host);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\nv=$(cat \"$(dirname \"$0\")/version\")\n"
            "case \"$1\" in\n"
            "  --app-update-check) echo \"{\\\"available\\\":\\\"$v\\\",\\\"ready\\\":\\\"$v\\\"}\" ;;\n"
            "  --app-update-download) echo \"{\\\"ready\\\":\\\"$v\\\"}\" ;;\n"
            "esac\n");
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  auto setVersion = [&](const char* v) {
    QFile f(t.dir.filePath("version"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(v);
  };
  setVersion("1.2.0");
  AppUpdater updater(host);
  int restarts = 0;
  QWidget win;
  auto* banner = new UpdateBanner(&updater, [&] { ++restarts; }, &win);
  win.show();
  EXPECT_TRUE(banner->isHidden());
  bool done = false;
  updater.check(false, false, [&] { done = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
  ASSERT_EQ(updater.state(), UpdateState::ready);
  EXPECT_FALSE(banner->isHidden());
  EXPECT_EQ(find<QLabel>(*banner, "update_text")->text(), "zelk Remote 1.2.0 is ready. It installs when you restart.");
  click(find(*banner, "update_banner_restart"));
  EXPECT_EQ(restarts, 1);
  click(find(*banner, "update_later"));
  EXPECT_TRUE(banner->isHidden());
  // The same version again stays put off; another version shows the banner again.
  done = false;
  updater.download([&] { done = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
  EXPECT_TRUE(banner->isHidden());
  setVersion("1.3.0");
  done = false;
  updater.download([&] { done = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
  EXPECT_FALSE(banner->isHidden());
}

TEST_F(Screens, ManyTabsScrollInsteadOfWideningTheWindow) {
  TestContext t;
  AppShell shell(*t, standIns.factory(false));  // with the title bar
  shell.resize(900, 600);
  shell.show();
  for (int i = 0; i < 12; ++i) t.sessions.open(*Target::parse(QString::number(100000000 + i)), "pw");
  settle();
  auto* strip = find<TabStrip>(shell, "tab_strip");
  EXPECT_TRUE(strip->isVisible());
  EXPECT_LT(shell.minimumSizeHint().width(), 900);
  EXPECT_LE(strip->width(), 900);
  // The selected (last) tab is among the 13 tabs; each is 120 to 240 wide.
  auto* last = find(shell, QString("tab_%1").arg(t.sessions.sessions().back().id));
  EXPECT_GE(last->width(), 120);
  EXPECT_LE(last->width(), 240);
}

// ---- home navigation ----

TEST_F(Screens, HomeNavigationLayoutsAndPages) {
  TestContext t;
  StandIns s;
  ScreenFactory f = s.factory(true);
  t.nav.go("access");  // not offered in test mode
  HomeScreen home(*t, f);
  home.resize(719, 700);
  home.show();
  settle();
  EXPECT_EQ(t.nav.page(), "home");
  EXPECT_EQ(home.pageId(), "home");
  EXPECT_EQ(home.findChild<QWidget*>("nav_access"), nullptr);
  EXPECT_TRUE(find(home, "bottom_nav")->isVisible());
  EXPECT_EQ(home.findChild<QWidget*>("sidebar"), nullptr);
  for (const auto& step : {std::pair{720, 76}, {1039, 76}, {1040, 228}, {1039, 76}}) {
    // Named, not bound: the wait's lambda captures the width, which clang 14 refuses for a binding.
    const int w = step.first, width = step.second;
    home.resize(w, 700);
    settle();
    EXPECT_EQ(home.findChild<QWidget*>("bottom_nav"), nullptr) << w;
    // The width slides over 180 ms.
    EXPECT_TRUE(QTest::qWaitFor([&] { return find(home, "sidebar")->width() == width; }, 10000)) << w;
  }
  click(find(home, "nav_settings"));
  EXPECT_EQ(t.nav.page(), "settings");
  EXPECT_TRUE(home.findChild<QWidget*>("settings_screen"));
  click(find(home, "nav_devices"));
  EXPECT_EQ(home.pageId(), "devices");
  EXPECT_EQ(home.findChild<QWidget*>("settings_screen"), nullptr);

  int notes = 0;
  QObject::connect(&t.nav, &HomeNav::changed, [&] { ++notes; });
  t.nav.go("devices");
  EXPECT_EQ(notes, 0);
  t.nav.search("");
  t.nav.search("");
  EXPECT_EQ(notes, 2);
}

TEST_F(Screens, HostBadgeShowsTheAgentAndOpensRemoteAccess) {
  TestContext t;
  StandIns s;
  ScreenFactory f = s.factory(false);
  HomeScreen home(*t, f);
  home.resize(1100, 700);
  home.show();
  settle();
  t.host.phase = HostPhase::running;
  t.host.status = QJsonObject{{"server_connected", false}, {"server_url", "wss://example.org/ws"}};
  emit t.host.changed();
  EXPECT_EQ(find<QLabel>(home, "host_badge_text")->property("fullText").toString(), "Server unreachable");
  // No server set: nothing is unreachable, and the line says what the remote-access card says.
  t.host.status = QJsonObject{{"server_connected", false}, {"server_url", ""}};
  emit t.host.changed();
  EXPECT_EQ(find<QLabel>(home, "host_badge_text")->property("fullText").toString(), "No server set");
  click(find(home, "host_badge"));
  EXPECT_EQ(t.nav.page(), "access");
  settle();
  EXPECT_TRUE(home.findChild<QWidget*>("host_panel"));
}

// ---- dashboard and devices ----

QStringList gridOrder(QWidget& root) {
  auto* grid = root.findChild<DeviceGrid*>("device_grid");
  return grid && grid->isVisible() ? grid->order() : QStringList();
}

TEST_F(Screens, DashboardRecentDevicesAndSeeAll) {
  QList<SavedComputer> nine;
  for (int i = 0; i < 9; ++i) nine << computer(QString::number(100000000 + i), QString("PC %1").arg(i), {}, i * 10);
  nine[8].favorite = true;  // oldest, favourite: still not among the eight
  TestContext t(nine);
  auto shell = makeShell(t);
  const QStringList shown = gridOrder(*shell);
  ASSERT_EQ(shown.size(), 8);
  EXPECT_EQ(shown.first(), "100000000");
  EXPECT_FALSE(shown.contains("100000008"));
  EXPECT_EQ(find<QLabel>(*shell, "section_count")->text(), "9");
  click(find(*shell, "see_all"));
  EXPECT_EQ(t.nav.page(), "devices");
  settle();
  const QStringList all = gridOrder(*shell);
  ASSERT_EQ(all.size(), 9);
  EXPECT_EQ(all.first(), "100000008");  // favourites first here
}

TEST_F(Screens, CardsAreMadeAsTheyScrollIntoView) {
  QList<SavedComputer> many;
  for (int i = 0; i < 60; ++i) many << computer(QString::number(200000000 + i), QString("PC %1").arg(i), {}, i);
  TestContext t(many);
  t.nav.go("devices");
  auto shell = makeShell(t, 1100);
  settle();
  auto* grid = find<DeviceGrid>(*shell, "device_grid");
  EXPECT_EQ(grid->order().size(), 60);
  const auto made = [&] {
    int n = 0;
    for (QWidget* w : grid->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) n += w->objectName().startsWith("board_");
    return n;
  };
  EXPECT_GT(made(), 0);
  EXPECT_LT(made(), 60);
  EXPECT_EQ(grid->card("200000059"), nullptr);
  auto* page = grid->parentWidget();
  while (page && !qobject_cast<QScrollArea*>(page)) page = page->parentWidget();
  ASSERT_TRUE(page);
  auto* bar = static_cast<QScrollArea*>(page)->verticalScrollBar();
  bar->setValue(bar->maximum());
  settle();
  ASSERT_TRUE(grid->card("200000059"));
  EXPECT_TRUE(grid->card("200000059")->isVisible());
  EXPECT_EQ(grid->card("200000059")->height(), int(gridGeometry(grid->width()).cellHeight));
}

TEST_F(Screens, DevicesSearchAndFilters) {
  QList<SavedComputer> list = {computer("123456789", "Office", "desk-01", 1), computer("987654321", "", "LAPTOP", 2),
                               computer("555666777", "Garage", "", 3)};
  list[1].favorite = true;
  list[2].hasPassword = true;
  TestContext t(list);
  t.nav.go("devices");
  auto shell = makeShell(t);
  t.sessions.open(*Target::parse("555666777"), "pw");
  t.sessions.open(*Target::parse("123456789"), "pw");
  t.sessions.show(std::nullopt);
  settle();
  EXPECT_EQ(find<QPushButton>(*shell, "filter_all")->text(), "All  3");
  EXPECT_EQ(find<QPushButton>(*shell, "filter_fav")->text(), "Favorites  1");
  EXPECT_EQ(find<QPushButton>(*shell, "filter_saved")->text(), "Password saved  1");
  EXPECT_EQ(find<QPushButton>(*shell, "filter_open")->text(), "Open  2");
  // Favourites first, then the most recently used.
  EXPECT_EQ(gridOrder(*shell), (QStringList{"987654321", "123456789", "555666777"}));

  auto* search = find<QLineEdit>(*shell, "device_search");
  type(search, "laptop");
  settle();
  EXPECT_EQ(t.nav.searchText(), "laptop");
  EXPECT_EQ(gridOrder(*shell), QStringList{"987654321"});
  EXPECT_TRUE(search->hasFocus());  // rebuilding the page keeps the field
  type(search, "123 456");
  settle();
  EXPECT_EQ(gridOrder(*shell), QStringList{"123456789"});
  // "Open" with a search: only those that match and have a tab.
  type(search, "a");
  click(find(*shell, "filter_open"));
  EXPECT_EQ(gridOrder(*shell), (QStringList{"555666777"}));
  EXPECT_TRUE(find<QPushButton>(*shell, "filter_open")->isChecked());
  EXPECT_EQ(find<QPushButton>(*shell, "filter_open")->text(), "Open  2");  // counts ignore the search
  click(find(*shell, "filter_fav"));
  EXPECT_EQ(gridOrder(*shell), (QStringList{"987654321"}));
  type(search, "zzz");
  settle();
  EXPECT_TRUE(gridOrder(*shell).isEmpty());
  EXPECT_TRUE(find(*shell, "no_match")->isVisible());

  // The search text survives leaving the page; the filter starts again at "all".
  t.nav.go("home");
  settle();
  t.nav.go("devices");
  settle();
  EXPECT_EQ(find<QLineEdit>(*shell, "device_search")->text(), "zzz");
  EXPECT_TRUE(find<QPushButton>(*shell, "filter_all")->isChecked());
}

TEST_F(Screens, EmptyAddressBook) {
  TestContext t;
  auto shell = makeShell(t);
  EXPECT_EQ(shell->findChild<QWidget*>("see_all"), nullptr);
  EXPECT_EQ(shell->findChild<QWidget*>("section_count"), nullptr);
  EXPECT_TRUE(find(*shell, "empty_state")->isVisible());
  t.nav.go("devices");
  settle();
  EXPECT_FALSE(find(*shell, "device_search")->isVisible());
  EXPECT_EQ(find<QPushButton>(*shell, "filter_saved")->text(), "Password saved  0");
  click(find(*shell, "devices_empty_action"));
  EXPECT_EQ(t.nav.page(), "home");
}

// ---- device card ----

TEST_F(Screens, DeviceCardMenuActions) {
  SavedComputer c = computer("123456789", "Office", "desk-01");
  c.hasPassword = true;
  TextMap adapter;
  adapter.entries = {{"mac", "00:11:22:33:44:55"}, {"ip", "192.168.1.20"}, {"bcast", "192.168.1.255"}};
  c.wol = {adapter};
  TestContext t({c, computer("999888777", "Other")});
  t.secrets.secrets["pw:123456789"] = "pw";
  storeThumb(*t.thumbs, "123456789", fakeThumb());
  t.nav.go("devices");
  auto shell = makeShell(t);
  auto card = [&] { return shell->findChild<DeviceCard*>("board_123456789"); };
  ASSERT_TRUE(card());
  EXPECT_TRUE(card()->hasThumbnail());
  EXPECT_TRUE(find(*card(), "badge_password"));
  auto entries = [&] {
    QStringList ids;
    std::unique_ptr<QMenu> m(card()->buildMenu());
    for (QAction* a : m->actions()) ids << (a->isSeparator() ? QString("-") : a->objectName());
    return ids;
  };
  EXPECT_EQ(entries(), (QStringList{"connect", "rename", "fav", "wake", "forget", "-", "remove"}));
  {
    // Only "Remove" is drawn as a danger item (its text in red; the look itself is the layout test's).
    std::unique_ptr<QMenu> m(card()->buildMenu());
    EXPECT_TRUE(dynamic_cast<AppMenu*>(m.get()));
    QStringList danger;
    for (QAction* a : m->actions())
      if (a->property("danger").toBool()) danger << a->objectName();
    EXPECT_EQ(danger, QStringList{"remove"});
  }

  // Favourite from the star and from the menu.
  click(find(*shell, "fav_123456789"));
  EXPECT_TRUE(t.book->find("123456789")->favorite);
  EXPECT_EQ(find<IconButton>(*shell, "fav_123456789")->iconName(), "star");
  card()->runMenu("fav");
  EXPECT_FALSE(t.book->find("123456789")->favorite);

  // Rename: trimmed; blanks fall back to the host name.
  card()->runMenu("rename");
  auto* field = find<QLineEdit>(*shell, "rename_field");
  EXPECT_EQ(field->text(), "Office");
  EXPECT_EQ(field->maxLength(), 40);
  type(field, "  Front desk  ");
  click(find(*shell, "rename_save"));
  settle();
  EXPECT_EQ(t.book->find("123456789")->name, "Front desk");
  EXPECT_EQ(Toast::shownIn(shell.get())->message(), "Name saved.");
  card()->runMenu("rename");
  type(find<QLineEdit>(*shell, "rename_field"), "   ");
  QTest::keyClick(find<QLineEdit>(*shell, "rename_field"), Qt::Key_Return);
  settle();
  EXPECT_EQ(t.book->find("123456789")->name, "");
  EXPECT_EQ(card()->title(), "desk-01");

  // Wake on the computer's own network.
  card()->runMenu("wake");
  settle();
  ASSERT_TRUE(Toast::shownIn(shell.get()));
  EXPECT_EQ(Toast::shownIn(shell.get())->message(),
            "This device is not on the computer's network (192.168.1.x), so the packet cannot reach it. Join the "
            "same Wi-Fi, or first connect to an zelk computer that is on there and try again.");
  EXPECT_EQ(Toast::shownIn(shell.get())->durationMs(), 10000);

  // Forget the password: the entry and the badge go.
  card()->runMenu("forget");
  settle();
  EXPECT_FALSE(t.book->find("123456789")->hasPassword);
  EXPECT_EQ(t.secrets.secrets.count("pw:123456789"), 0u);
  EXPECT_EQ(Toast::shownIn(shell.get())->message(), "Saved password deleted.");
  EXPECT_EQ(card()->findChild<QWidget*>("badge_password"), nullptr);
  EXPECT_FALSE(entries().contains("forget"));

  // With a tab open the wake entry goes and the badge says "Open", then "Connected".
  t.sessions.open(*Target::parse("123456789"), "pw");
  t.sessions.show(std::nullopt);
  settle();
  EXPECT_FALSE(entries().contains("wake"));
  EXPECT_EQ(find<Pill>(*card(), "badge_session")->text(), "Open");
  t.sessions.update(t.sessions.sessions()[0].id, true, "desk-01");
  settle();
  EXPECT_EQ(find<Pill>(*card(), "badge_session")->text(), "Connected");

  // Remove asks; cancel keeps, confirm removes entry and picture.
  card()->runMenu("remove");
  EXPECT_TRUE(find<QLabel>(*shell, "confirm_message")->text().startsWith("desk-01\n\nRemove this device"));
  click(find(*shell, "confirm_cancel"));
  EXPECT_TRUE(t.book->find("123456789"));
  card()->runMenu("remove");
  click(find(*shell, "confirm_ok"));
  settle();
  EXPECT_FALSE(t.book->find("123456789"));
  EXPECT_FALSE(t.thumbs->of("123456789"));
  EXPECT_EQ(shell->findChild<DeviceCard*>("board_123456789"), nullptr);
  EXPECT_EQ(Toast::shownIn(shell.get())->message(), "desk-01 was removed from the address book.");
}

TEST_F(Screens, DeviceCardClickConnectsAndWakeOnTheSameNetwork) {
  SavedComputer c = computer("123456789", "Office");
  TextMap adapter;
  adapter.entries = {{"mac", "00:11:22:33:44:55"}, {"ip", "192.168.1.20"}, {"bcast", "192.168.1.255"}};
  c.wol = {adapter};
  TestContext t({c, computer("not a target", "Broken")});
  std::vector<QStringList> sent;
  ScreenFactory f = standIns.factory(true);
  f.wakeDeps = [&] {
    WakeDeps d;
    d.send = [&](const QByteArray&, const QStringList& to, QString&) {
      sent.push_back(to);
      return true;
    };
    d.addresses = [] { return std::optional<std::vector<quint32>>(std::vector<quint32>{0xC0A80132}); };
    return d;
  };
  AppShell shell(*t, f);
  shell.resize(1100, 760);
  shell.show();
  settle();
  shell.findChild<DeviceCard*>("board_123456789")->runMenu("wake");
  settle();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(Toast::shownIn(&shell)->message(),
            "Wake packet sent on the computer's network. Starting may take 30-60 seconds.");
  EXPECT_EQ(Toast::shownIn(&shell)->durationMs(), 8000);

  // A card whose target does not parse ignores clicks.
  auto* broken = shell.findChild<DeviceCard*>("board_not a target");
  ASSERT_TRUE(broken);
  click(broken);
  EXPECT_TRUE(ModalOverlay::openIn(&shell).isEmpty());
  EXPECT_EQ(find<QLabel>(*broken, "card_display")->text(), "not a target");
  // A click on a card connects: no stored password, so the dialog asks.
  click(shell.findChild<DeviceCard*>("board_123456789"));
  ASSERT_EQ(ModalOverlay::openIn(&shell).size(), 1);
  EXPECT_EQ(find<QLabel>(shell, "dialog_title")->text(), "Office");
}

}  // namespace
