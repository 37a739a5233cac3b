#include <gtest/gtest.h>

#include <QByteArray>

#include "installer_hook.hpp"
#include "placement.hpp"

namespace zelk::runner {
namespace {

TEST(InstallerHook, MatchesThePrefixAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool hook;
    bool uninstall;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"--minimized"}, false, false},
      // The host agent's own switch is no hook of the runner.
      {{"--installer-uninstall"}, false, false},
      {{"--zelk-installer-install"}, true, false},
      {{"--zelk-installer-updated", "1.0.3"}, true, false},
      {{"x", "/opt/a--zelk-installer-b/c"}, true, false},
      {{"--zelk-installer-uninstall"}, true, true},
      {{"a", "--zelk-installer-uninstall=1.0.3"}, true, true},
      {{"--zelk-installer"}, false, false},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const auto& a : c.args) text += a + ' ';
    EXPECT_EQ(isHook(c.args), c.hook) << text;
    EXPECT_EQ(isUninstallHook(c.args), c.uninstall) << text;
  }
  EXPECT_FALSE(runInstallerHook({"--minimized"}));
  EXPECT_TRUE(runInstallerHook({"--zelk-installer-obsolete"}));
}

TEST(InstallerHook, FolderOfTheProgram) {
  EXPECT_EQ(folderOf("/opt/zelk Remote/zelk_remote"), "/opt/zelk Remote/");
  EXPECT_EQ(folderOf("/zelk_remote"), "/");
  EXPECT_EQ(folderOf("zelk_remote"), "");
}

TEST(Placement, RecordBytes) {
  const SavedPlacement p{-8, 10, 1272, 730, 1};
  const QByteArray bytes = p.encode();
  EXPECT_EQ(bytes.toHex(), QByteArray("f8ffffff0a000000f8040000da02000001000000"));
  EXPECT_EQ(SavedPlacement::decode(bytes), p);
  EXPECT_FALSE(SavedPlacement::decode(bytes.left(16)));
  EXPECT_FALSE(SavedPlacement::decode(bytes + QByteArray(4, '\0')));
  EXPECT_FALSE(SavedPlacement::decode({}));
  EXPECT_EQ(SavedPlacement::of(QRect(100, 50, 800, 600), false), (SavedPlacement{100, 50, 900, 650, 0}));
  EXPECT_EQ(p.rect(), QRect(-8, 10, 1280, 720));
}

TEST(Placement, UsableOnlyLargeEnoughAndOnAScreen) {
  // One screen 1920x1080 at the origin.
  const auto onScreen = [](const QPoint& q) { return QRect(0, 0, 1920, 1080).contains(q); };
  struct Case {
    SavedPlacement p;
    bool usable;
  };
  const Case cases[] = {
      {{100, 100, 419, 700, 0}, false},  // 319 wide
      {{100, 100, 900, 339, 0}, false},  // 239 high
      {{100, 100, 420, 340, 0}, true},   // exactly 320 x 240
      {{100, 100, 50, 400, 0}, false},   // right of left
      {{3000, 100, 3800, 700, 0}, false},  // on no screen
      // The probe is the top edge's centre, 20 below it: a window hanging off the left still counts.
      {{-300, 100, 700, 700, 1}, true},
      {{-1000, 100, -100, 700, 0}, false},
      {{100, 1061, 900, 1700, 0}, false},  // probe at y 1081
      {{100, 1059, 900, 1700, 0}, true},
      {{INT32_MIN, 0, INT32_MAX, 600, 0}, false},  // wider than any window can be
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.p.usable(onScreen), c.usable) << c.p.left << ' ' << c.p.top << ' ' << c.p.right << ' ' << c.p.bottom;
  EXPECT_EQ((SavedPlacement{-7, 0, 0, 0, 0}.probePoint()), QPoint(-3, 20)) << "halves toward zero";
}

}  // namespace
}  // namespace zelk::runner
