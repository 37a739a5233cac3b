// The dashboard's geometry as a user sees it: the two cards side by side line up, the stopped agent's
// heading has the room its text needs, and a long computer name in an open-session chip keeps the page
// inside a narrow window; a toast keeps clear of the bottom navigation.
#include <gtest/gtest.h>

#include <QLabel>

#include "core/strings.hpp"
#include "ui/home/home_screen.hpp"
#include "ui/host_panel/host_panel.hpp"
#include "ui/tests/screens_fixture.hpp"
#include "ui/views/toasts.hpp"

using namespace zelk::app;
using namespace zelk::app::testing;

namespace {

// The dashboard with this computer's access card, as outside test mode.
struct Dashboard {
  TestContext t;
  StandIns standIns;
  ScreenFactory factory;
  std::unique_ptr<HomeScreen> home;

  explicit Dashboard(int width) {
    factory = standIns.factory(false);
    factory.accessCard = [this](QWidget* parent) -> QWidget* { return new AccessCard(t.host, false, parent); };
    home = std::make_unique<HomeScreen>(*t, factory);
    home->resize(width, 720);
    home->show();
    settle();
  }
  // The access card grows to its new body over 240 ms; its geometry is read once it has.
  void setPhase(HostPhase phase) {
    t.host.phase = phase;
    emit t.host.changed();
    EXPECT_TRUE(animationsEnded(home.get())) << "the card's growth did not end";
  }
  // The shown label with this text.
  QLabel* label(const QString& text) const {
    for (auto* l : home->findChildren<QLabel*>())
      if (l->isVisible() && l->text() == text) return l;
    ADD_FAILURE() << "no label " << text.toStdString();
    return nullptr;
  }
  QRect inHome(const QWidget* w) const { return {w->mapTo(home.get(), QPoint(0, 0)), w->size()}; }
};

// Side by side, the cards' titles stand on one line and their descriptions start at the same distance
// from their card's edge, in every language (the texts wrap differently).
TEST(DashboardLayout, CardsSideBySideLineUp) {
  for (const char* lang : {"en", "de", "tr"}) {
    SCOPED_TRACE(lang);
    S::setLanguage(QString::fromLatin1(lang));
    Dashboard d(1280);
    d.setPhase(HostPhase::running);
    const S s = S::of();
    QLabel* accessTitle = d.label(s.t("allow_remote"));
    QLabel* connectTitle = d.label(s.t("control_remote"));
    QLabel* accessHint = d.label(s.t("allow_remote_hint"));
    QLabel* connectHint = d.label(s.t("control_remote_hint"));
    ASSERT_TRUE(accessTitle && connectTitle && accessHint && connectHint);
    auto* accessCard = d.home->findChild<QWidget*>("access_card");
    auto* connectCard = d.home->findChild<QWidget*>("connect_card");
    ASSERT_TRUE(accessCard && connectCard);
    ASSERT_EQ(d.inHome(accessCard).top(), d.inHome(connectCard).top()) << "not side by side";
    EXPECT_NEAR(d.inHome(accessTitle).center().y(), d.inHome(connectTitle).center().y(), 1);
    EXPECT_EQ(d.inHome(accessTitle).left() - d.inHome(accessCard).left(),
              d.inHome(connectTitle).left() - d.inHome(connectCard).left());
    EXPECT_EQ(d.inHome(accessHint).left() - d.inHome(accessCard).left(),
              d.inHome(connectHint).left() - d.inHome(connectCard).left());
    EXPECT_EQ(accessHint->font(), connectHint->font());
  }
  S::setLanguage("en");
}

// The stopped agent's heading in the access card: one line, and as tall as its text, wide or narrow.
TEST(DashboardLayout, StoppedHeadingIsNotCut) {
  for (const char* lang : {"en", "de", "tr"}) {
    for (int width : {1280, 500}) {
      SCOPED_TRACE(std::string(lang) + " " + std::to_string(width));
      S::setLanguage(QString::fromLatin1(lang));
      Dashboard d(width);
      d.setPhase(HostPhase::stopped);
      QLabel* heading = d.label(S::of().t("status_stopped"));
      ASSERT_TRUE(heading);
      const int line = heading->fontMetrics().height();
      EXPECT_GE(heading->height(), heading->heightForWidth(heading->width()));
      EXPECT_LT(heading->heightForWidth(heading->width()), 2 * line) << "the heading wraps";
    }
  }
  S::setLanguage("en");
}

// An 84-character computer name in a 500-pixel window: the chip is cut, the page is no wider than the
// window, and the chip's close button is inside it.
TEST(DashboardLayout, LongNameChipStaysInsideANarrowWindow) {
  S::setLanguage("en");
  Dashboard d(500);
  const QString name = QString("WORKSTATION-") + QString(72, QLatin1Char('X'));
  ASSERT_EQ(name.size(), 84);
  d.t.sessions.open(Target::direct("192.168.1.20", 21118), QString("pw"));
  const int id = d.t.sessions.sessions().last().id;
  d.t.sessions.update(id, true, name);
  d.t.sessions.show(std::nullopt);
  settle();
  auto* chip = live(d.home.get(), QString("chip_%1").arg(id));
  auto* close = live(d.home.get(), QString("chip_close_%1").arg(id));
  auto* connect = live(d.home.get(), "connect_card");
  ASSERT_TRUE(chip && close && connect);
  EXPECT_LE(d.inHome(chip).right(), d.home->width());
  EXPECT_LE(d.inHome(close).right(), d.home->width());
  EXPECT_LE(d.inHome(connect).right(), d.home->width());
  EXPECT_EQ(chip->toolTip(), name);
  for (auto* content : d.home->findChildren<QWidget*>("page_content")) {
    if (content->isVisible()) {
      EXPECT_LE(content->width(), d.home->width());
    }
  }
}

// The devices page's filter chips in every language, wide, at 500 pixels and in the least window: each
// shows its whole label and stands inside the page's margins; where they do not fit on one row they
// wrap onto the next.
TEST(DevicesLayout, FilterChipsStayInsideTheMargins) {
  for (const char* lang : {"tr", "en", "de"}) {
    for (int width : {1280, 500, 320}) {
      SCOPED_TRACE(std::string(lang) + " " + std::to_string(width));
      S::setLanguage(QString::fromLatin1(lang));
      TestContext t({computer("482913075", "Office PC", "DESKTOP-7Q2", 3)});
      StandIns standIns;
      HomeScreen home(*t, standIns.factory(false));
      home.resize(width, 720);
      home.show();
      t.nav.go(QStringLiteral("devices"));
      settle();
      const int margin = width >= 720 ? 28 : 16;
      for (const char* id : {"all", "fav", "saved", "open"}) {
        auto* chip = live(&home, QStringLiteral("filter_") + QLatin1String(id));
        ASSERT_TRUE(chip) << id;
        const QRect r(chip->mapTo(&home, QPoint(0, 0)), chip->size());
        EXPECT_GE(r.left(), margin) << id;
        EXPECT_LE(r.right(), width - margin - 1) << id;
        EXPECT_GE(chip->width(), chip->sizeHint().width()) << id;
      }
    }
  }
  S::setLanguage("en");
}

}  // namespace

namespace {

// A toast stands above the bottom navigation: shown in a narrow window, and shown wide before the window
// narrows and the navigation comes.
TEST(ToastPlace, NeverCoversTheBottomNavigation) {
  S::setLanguage("de");
  for (const bool narrowFirst : {true, false}) {
    SCOPED_TRACE(narrowFirst ? "narrow" : "narrowed");
    TestContext t;
    StandIns standIns;
    HomeScreen home(*t, standIns.factory(true));
    home.resize(narrowFirst ? 500 : 1100, 720);
    home.show();
    settle();
    showToast(&home, S::of().t("copied"), ToastKind::success, 60000);
    home.resize(500, 720);
    settle();
    QWidget* nav = home.findChild<QWidget*>("bottom_nav");
    Toast* toast = Toast::shownIn(&home);
    ASSERT_TRUE(nav && nav->isVisible());
    ASSERT_TRUE(toast);
    const QRect navRect(nav->mapTo(&home, QPoint(0, 0)), nav->size());
    EXPECT_FALSE(toast->geometry().intersects(navRect))
        << toast->geometry().y() << "+" << toast->height() << " over the navigation at " << navRect.y();
  }
  S::setLanguage("en");
}

}  // namespace
