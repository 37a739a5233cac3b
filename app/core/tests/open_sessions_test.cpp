#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/open_sessions.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

Target t(const char* text) { return *Target::parse(text); }

QList<int> ids(const OpenSessions& o) {
  QList<int> out;
  for (const auto& s : o.sessions()) out << s.id;
  return out;
}

TEST(OpenSessionsTest, OpeningTheSameTargetSelectsItsTabAndKeepsTheFirstPassword) {
  OpenSessions o;
  QSignalSpy changed(&o, &OpenSessions::changed);
  o.open(t("123456789"), QString("first"), true);
  o.open(t("10.0.0.2"));
  o.open(t("123 456 789"), QString("second"), false);
  EXPECT_EQ(ids(o), (QList<int>{1, 2}));
  EXPECT_EQ(o.selected(), 1);
  EXPECT_EQ(o.sessions()[0].password, QString("first"));
  EXPECT_TRUE(o.sessions()[0].remember);
  EXPECT_TRUE(o.isOpen("10.0.0.2:21118"));
  EXPECT_FALSE(o.isOpen("10.0.0.3:21118"));
  EXPECT_EQ(changed.count(), 3);
}

TEST(OpenSessionsTest, ClosingChoosesTheNextSelection) {
  struct Case {
    int tabs;
    std::optional<int> selected;
    int close;
    std::optional<int> expected;
    bool notifies;
    bool byClose;  // the selection is the close's, not the user's
  };
  for (const Case& c : std::vector<Case>{
           {3, 2, 2, 3, true, true},              // the selected middle tab: the one that followed it
           {3, 3, 3, 2, true, true},              // the selected last tab: the new last one
           {1, 1, 1, std::nullopt, true, true},   // the only tab: home
           {3, 1, 3, 1, true, false},             // a tab not selected: the selection stays
           {3, std::nullopt, 2, std::nullopt, true, false},
           {2, 1, 9, 1, false, false},            // no such tab: nothing changes
       }) {
    OpenSessions o;
    for (int i = 0; i < c.tabs; ++i) o.open(*Target::parse(QString::number(100000001 + i)));
    o.show(c.selected);
    QSignalSpy changed(&o, &OpenSessions::changed);
    o.close(c.close);
    EXPECT_EQ(o.selected(), c.expected) << c.tabs << " tabs, close " << c.close;
    EXPECT_EQ(changed.count(), c.notifies ? 1 : 0);
    EXPECT_EQ(o.selectedByClose(), c.byClose);
    // Showing it again, or opening a tab, makes the selection the user's.
    o.show(o.selected());
    EXPECT_FALSE(o.selectedByClose());
  }
}

TEST(OpenSessionsTest, IdsAreNeverReusedAndUpdatesNotifyOnlyOnChange) {
  OpenSessions o;
  o.open(t("123456789"));
  o.close(1);
  o.open(t("123456789"));
  EXPECT_EQ(ids(o), QList<int>{2});

  QSignalSpy changed(&o, &OpenSessions::changed);
  o.show(2);  // already selected
  o.update(2, false, "");
  EXPECT_EQ(changed.count(), 0);
  o.update(2, true, "OFIS-PC");
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(o.connectedCount(), 1);
  EXPECT_EQ(o.sessions()[0].hostName, "OFIS-PC");
  o.update(2, true, "OFIS-PC");
  o.update(7, true, "x");
  EXPECT_EQ(changed.count(), 1);
  o.show(std::nullopt);
  EXPECT_EQ(changed.count(), 2);
}

}  // namespace
}  // namespace zelk::app
