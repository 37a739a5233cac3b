// The special-keys bar as a user meets it, offscreen: where the row does not fit, arrows say that it
// goes on and bring every key whole into view; where it fits, there are none.
#include <QAbstractButton>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "ui/session/session_keys_bar.hpp"
#include "ui_test_support.hpp"

namespace zelk::app {
namespace {

TEST(SpecialKeysBar, ArrowsShowTheRestOfANarrowRow) {
  testing::uiApp();
  for (int width : {500, 1280, 3000}) {
    SCOPED_TRACE(width);
    QList<QString> pressed;
    SpecialKeysBar bar([&](const SpecialKey& k) { pressed << k.label; }, [](int) { return false; });
    bar.resize(width, bar.height());
    bar.show();
    QCoreApplication::processEvents();
    auto* left = bar.findChild<QAbstractButton*>(QStringLiteral("special_keys_left"));
    auto* right = bar.findChild<QAbstractButton*>(QStringLiteral("special_keys_right"));
    ASSERT_TRUE(left && right);
    const QList<QPushButton*>& keys = bar.keys();
    ASSERT_FALSE(keys.isEmpty());
    const bool fits = keys.last()->geometry().right() < bar.shownPart().right();
    for (QPushButton* k : keys) EXPECT_LE(k->height(), bar.height()) << k->text().toStdString();
    if (width == 3000) {
      EXPECT_TRUE(fits);
      EXPECT_FALSE(left->isVisible());
      EXPECT_FALSE(right->isVisible());
      continue;
    }
    // A window too narrow for the row: both arrows, the one at the reached end dimmed.
    ASSERT_FALSE(fits);
    ASSERT_TRUE(left->isVisible() && right->isVisible());
    EXPECT_FALSE(left->isEnabled());
    EXPECT_TRUE(right->isEnabled());
    // Stepping right brings every key whole into view on the way, the last one at the end.
    QSet<QString> seen;
    for (int step = 0; step < 20; ++step) {
      for (QPushButton* k : keys)
        if (bar.shownPart().contains(k->geometry())) seen.insert(k->text());
      if (!right->isEnabled()) break;
      QTest::mouseClick(right, Qt::LeftButton);
    }
    EXPECT_FALSE(right->isEnabled());
    EXPECT_TRUE(left->isEnabled());
    EXPECT_EQ(seen.size(), keys.size());
    EXPECT_TRUE(bar.shownPart().contains(keys.last()->geometry()));
    QTest::mouseClick(keys.last(), Qt::LeftButton);
    EXPECT_EQ(pressed, QList<QString>{keys.last()->text()});
    // And back to the start.
    while (left->isEnabled()) QTest::mouseClick(left, Qt::LeftButton);
    EXPECT_TRUE(bar.shownPart().contains(keys.first()->geometry()));
  }
}

}  // namespace
}  // namespace zelk::app
