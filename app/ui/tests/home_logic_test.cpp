#include <gtest/gtest.h>

#include "core/strings.hpp"
#include "ui/home/home_logic.hpp"
#include "ui/host_panel/host_panel_logic.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/title_bar.hpp"
#include "ui/tests/ui_test_support.hpp"
#include "ui/views/theme.hpp"

using namespace zelk::app;

namespace {

SavedComputer pc(const QString& target, const QString& name = {}, const QString& host = {}) {
  SavedComputer c;
  c.target = target;
  c.name = name;
  c.hostName = host;
  c.lastUsed = QDateTime::currentDateTime();
  return c;
}

TEST(HomeLayout, WidthTable) {
  const std::pair<int, HomeLayout> rows[] = {
      {360, HomeLayout::bottomBar},       {719, HomeLayout::bottomBar},       {720, HomeLayout::compactSidebar},
      {1039, HomeLayout::compactSidebar}, {1040, HomeLayout::fullSidebar},    {1920, HomeLayout::fullSidebar},
  };
  for (const auto& [w, l] : rows) EXPECT_EQ(homeLayoutFor(w), l) << w;
  EXPECT_EQ(sidebarWidth(HomeLayout::compactSidebar), 76);
  EXPECT_EQ(sidebarWidth(HomeLayout::fullSidebar), 228);
}

TEST(DeviceGrid, ColumnRule) {
  struct Row {
    double w;
    int n;
    double cell, height;
  };
  const Row rows[] = {
      {300, 1, 300, 251.5}, {301, 2, 142.5, 153.0625}, {616, 2, 300, 251.5},
      {617, 3, 195, 185.875}, {932, 3, 300, 251.5},    {933, 4, 221.25, 202.28125},
      {100, 1, 100, 126.5},
  };
  for (const Row& r : rows) {
    const GridGeometry g = gridGeometry(r.w);
    EXPECT_EQ(g.columns, r.n) << r.w;
    EXPECT_DOUBLE_EQ(g.cellWidth, r.cell) << r.w;
    EXPECT_DOUBLE_EQ(g.cellHeight, r.height) << r.w;
  }
  // The text area grows with the text scale.
  EXPECT_DOUBLE_EQ(gridGeometry(300, 1.5).cellHeight, 187.5 + 96);
}

TEST(DeviceSearch, Table) {
  const QList<SavedComputer> items = {pc("123456789", "Office PC", "desk-01"), pc("987654321", "", "LAPTOP-Anna"),
                                      pc("10.0.0.5:21118", "Server")};
  struct Row {
    QString text;
    QStringList expect;
  };
  const Row rows[] = {
      {"", {"123456789", "987654321", "10.0.0.5:21118"}},
      {"   ", {"123456789", "987654321", "10.0.0.5:21118"}},
      {"office", {"123456789"}},
      {"DESK", {"123456789"}},           // host name, upper-case search
      {"laptop-anna", {"987654321"}},    // title falls back to the host name
      {"123 456", {"123456789"}},        // blanks removed for the digits form
      {" 654 321 ", {"987654321"}},
      {"10.0.0", {"10.0.0.5:21118"}},
      {"nothing", {}},
  };
  for (const Row& r : rows) {
    QStringList got;
    for (const SavedComputer& c : searchDevices(items, r.text)) got << c.target;
    EXPECT_EQ(got, r.expect) << r.text.toStdString();
  }
}

TEST(DeviceFilter, CountsAndConditions) {
  QList<SavedComputer> items = {pc("111111111"), pc("222222222"), pc("333333333")};
  items[0].favorite = true;
  items[1].hasPassword = true;
  items[2].hasPassword = true;
  OpenSessions sessions;
  sessions.open(*Target::parse("333 333 333"));
  EXPECT_EQ(filterCount("all", items, sessions), 3);
  EXPECT_EQ(filterCount("fav", items, sessions), 1);
  EXPECT_EQ(filterCount("saved", items, sessions), 2);
  EXPECT_EQ(filterCount("open", items, sessions), 1);
  EXPECT_TRUE(passesFilter("open", items[2], sessions));
  EXPECT_FALSE(passesFilter("open", items[1], sessions));
  ASSERT_NE(openTabOf(items[2], sessions), nullptr);
  EXPECT_EQ(openTabOf(items[0], sessions), nullptr);
}

TEST(RecentDevices, NewestFirstEightOrFour) {
  QList<SavedComputer> items;
  const QDateTime base = QDateTime::currentDateTime();
  for (int i = 0; i < 9; ++i) {
    SavedComputer c = pc(QString::number(100000000 + i));
    c.lastUsed = base.addSecs(-i * 60);
    c.favorite = i == 8;  // the oldest is a favourite and still drops out
    items << c;
  }
  std::reverse(items.begin(), items.end());
  const QList<SavedComputer> wide = recentDevices(items, 720);
  ASSERT_EQ(wide.size(), 8);
  EXPECT_EQ(wide.first().target, "100000000");
  EXPECT_EQ(wide.last().target, "100000007");
  EXPECT_EQ(recentDevices(items, 719).size(), 4);
}

TEST(DeviceCardTexts, TitleDisplayAndInitials) {
  EXPECT_EQ(cardTitle(pc("123456789", "Office", "host")), "Office");
  EXPECT_EQ(cardTitle(pc("123456789", "", "host")), "host");
  EXPECT_EQ(cardTitle(pc("123456789")), "123 456 789");
  EXPECT_EQ(cardDisplay(pc("123456789")), "123 456 789");
  EXPECT_EQ(cardDisplay(pc("not a target!")), "not a target!");

  const std::pair<QString, QString> rows[] = {
      {"office", "O"},       {"living-room pc", "LR"}, {"  büro_rechner  ", "BR"}, {" - _ ", "?"},
      {"", "?"},             {"çalışma odası", "ÇO"},  {"e\u0301cole x", "E\u0301X"},
  };
  for (const auto& [title, want] : rows) EXPECT_EQ(initialsOf(title), want) << title.toStdString();

  // The same target keeps its colour; the colour is one of the five accents.
  const QList<QRgb> accents = {0xFF2D6BF0, 0xFF7C5CFF, 0xFF17A3A3, 0xFFE0663D, 0xFF3A9C5B};
  for (const char* t : {"123456789", "10.0.0.5:21118", ""}) {
    EXPECT_EQ(placeholderAccent(t), placeholderAccent(t));
    EXPECT_TRUE(accents.contains(placeholderAccent(t).rgba())) << t;
  }
}

TEST(HostBadge, StateTable) {
  struct Row {
    HostPhase phase;
    bool online;
    bool serverSet;
    QRgb colour;
    bool pulse;
    const char* key;
  };
  const Row rows[] = {
      {HostPhase::running, true, true, Brand::green, false, "status_ready"},
      {HostPhase::running, false, true, Brand::amber, true, "status_offline"},
      // No server address at all: the line says so rather than calling a server unreachable.
      {HostPhase::running, false, false, Brand::amber, true, "server_not_set"},
      {HostPhase::starting, false, true, Brand::amber, true, "status_starting"},
      {HostPhase::unknown, true, true, Brand::amber, true, "status_starting"},
      {HostPhase::stopped, false, true, Brand::red, false, "status_stopped"},
      {HostPhase::stopped, false, false, Brand::red, false, "status_stopped"},
      {HostPhase::foreign, false, true, Brand::red, false, "status_stopped"},
      {HostPhase::failed, false, true, Brand::red, false, "status_stopped"},
  };
  for (const Row& r : rows) {
    const HostBadgeState s = hostBadgeState(r.phase, r.online, r.serverSet);
    EXPECT_EQ(s.colour, r.colour) << phaseName(r.phase).toStdString();
    EXPECT_EQ(s.pulse, r.pulse);
    EXPECT_EQ(s.textKey, r.key);
  }
}

// The side bar and the remote-access card tell the same thing when the agent has no server.
TEST(HostBadge, NoServerReadsAlikeOnTheCard) {
  for (bool online : {false, true}) {
    EXPECT_EQ(hostBadgeState(HostPhase::running, online, false).textKey, connectionLineKey(online, false)) << online;
    EXPECT_EQ(hostBadgeState(HostPhase::running, online, true).textKey == QLatin1String("status_ready"),
              connectionLineKey(online, true) == QLatin1String("status_ready"));
  }
  EXPECT_EQ(connectionLineKey(false, true), "server_offline");
  HostController ctl(false);
  EXPECT_TRUE(ctl.serverSet());  // nothing known yet: nothing claimed
  ctl.status = QJsonObject{{"server_connected", false}};
  EXPECT_TRUE(ctl.serverSet());
  ctl.status = QJsonObject{{"server_url", ""}, {"server_connected", false}};
  EXPECT_FALSE(ctl.serverSet());
  ctl.status = QJsonObject{{"server_url", "wss://example.org/ws"}, {"server_connected", false}};
  EXPECT_TRUE(ctl.serverSet());
}

TEST(DoublePress, TimeAndDistanceTable) {
  struct Row {
    qint64 gapUs;
    double dx;
    bool toggles;
  };
  const Row rows[] = {{449000, 5, true}, {450000, 0, false}, {100000, 6, false}, {449999, 5.99, true}};
  for (const Row& r : rows) {
    DoublePress d;
    EXPECT_FALSE(d.press(1000000, {100, 10}));
    EXPECT_EQ(d.press(1000000 + r.gapUs, {100 + r.dx, 10}), r.toggles) << r.gapUs << " " << r.dx;
  }
  // Two quick presses toggle once; the third starts a new pair.
  DoublePress d;
  EXPECT_FALSE(d.press(0, {0, 0}));
  EXPECT_TRUE(d.press(100000, {0, 0}));
  EXPECT_FALSE(d.press(200000, {0, 0}));
  EXPECT_TRUE(d.press(300000, {0, 0}));
}

TEST(TabLabel, NamesHostNamesAndDuplicates) {
  zelk::app::testing::TestContext t({pc("111111111", "Office"), pc("222222222", "Office"), pc("333333333", "", "stored")});
  OpenSessions& s = t.sessions;
  s.open(*Target::parse("111111111"));
  auto label = [&](int i) { return tabLabel(s.sessions()[i], s, *t.book); };
  EXPECT_EQ(label(0), "Office");
  s.open(*Target::parse("222222222"));
  EXPECT_EQ(label(0), QString::fromUtf8("Office · 111 111 111"));
  EXPECT_EQ(label(1), QString::fromUtf8("Office · 222 222 222"));
  // A saved computer without a name: the session's reported host name, not the stored one.
  s.open(*Target::parse("333333333"));
  EXPECT_EQ(label(2), "333 333 333");
  s.update(s.sessions()[2].id, false, "reported");
  EXPECT_EQ(label(2), "reported");
  // A target not in the address book shows its display form until the host reports its name.
  s.open(*Target::parse("10.0.0.9"));
  EXPECT_EQ(label(3), "10.0.0.9:21118");
  s.update(s.sessions()[3].id, true, "far-away");
  EXPECT_EQ(label(3), "far-away");
  // Once one of the twins closes, the other shows the name alone.
  s.close(s.sessions()[0].id);
  EXPECT_EQ(label(0), "Office");
}

}  // namespace
