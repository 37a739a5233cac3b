#include "ui/session/session_geometry.hpp"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

SessionGeometry make(double vw, double vh, int w = 1920, int h = 1080) {
  SessionGeometry g;
  g.setVideo(w, h, 0, 0);
  g.setView({vw, vh});
  return g;
}

void expectRect(const QRectF& r, double l, double t, double w, double h) {
  EXPECT_NEAR(r.left(), l, 1e-9);
  EXPECT_NEAR(r.top(), t, 1e-9);
  EXPECT_NEAR(r.width(), w, 1e-9);
  EXPECT_NEAR(r.height(), h, 1e-9);
}

TEST(SessionGeometry, FitsThePictureWithItsAspectRatio) {
  struct Case {
    double vw, vh;
    int aw, ah, dw, dh;
    double l, t, w, h;
  };
  const Case cases[] = {
      {1000, 800, 1920, 1080, 0, 0, 0, 118.75, 1000, 562.5},   // bars above and below
      {1600, 900, 1920, 1080, 0, 0, 0, 0, 1600, 900},          // exact fit
      {1000, 400, 1920, 1080, 0, 0, 144.4444444444444, 0, 711.1111111111111, 400},  // bars at the sides
      {800, 600, 0, 0, 1280, 1024, 25, 0, 750, 600},           // the decoded size until one is announced
      {800, 600, 1024, 768, 1280, 1024, 0, 0, 800, 600},       // the announced size wins
      {1600, 1000, 0, 0, 0, 0, 0, 50, 1600, 900},              // nothing known yet: 16:9
      {1600, 1000, 1920, 0, 0, 0, 0, 50, 1600, 900},           // half a size is no size
  };
  for (const auto& c : cases) {
    SessionGeometry g;
    g.setVideo(c.aw, c.ah, c.dw, c.dh);
    g.setView({c.vw, c.vh});
    SCOPED_TRACE(testing::Message() << c.vw << "x" << c.vh << " " << c.aw << "x" << c.ah);
    expectRect(g.base(), c.l, c.t, c.w, c.h);
    expectRect(g.display(), c.l, c.t, c.w, c.h);
  }
  SessionGeometry empty;
  EXPECT_EQ(empty.base(), QRectF());
}

TEST(SessionGeometry, MapsViewPointsToFractionsAndBack) {
  const auto g = make(1000, 800);  // picture at (0, 118.75) 1000 x 562.5
  struct Case {
    QPointF view, fraction;
  } cases[] = {
      {{0, 118.75}, {0, 0}},       {{1000, 681.25}, {1, 1}},     {{500, 400}, {0.5, 0.5}},
      {{-30, 400}, {0, 0.5}},      {{500, 10}, {0.5, 0}},        {{2000, 790}, {1, 1}},
      {{250, 259.375}, {0.25, 0.25}},
  };
  for (const auto& c : cases) {
    const QPointF f = g.toRemote(c.view);
    EXPECT_NEAR(f.x(), c.fraction.x(), 1e-9);
    EXPECT_NEAR(f.y(), c.fraction.y(), 1e-9);
  }
  const QPointF back = g.toScreen({0.25, 0.25});
  EXPECT_NEAR(back.x(), 250, 1e-9);
  EXPECT_NEAR(back.y(), 259.375, 1e-9);
  // Before the first layout there is no picture: the centre of the remote screen.
  SessionGeometry none;
  EXPECT_EQ(none.toRemote({10, 10}), QPointF(0.5, 0.5));
}

TEST(SessionGeometry, ZoomsAroundTheFocalPointWithinItsLimits) {
  {  // the centre stays still
    auto g = make(1600, 900);
    g.zoomAt({800, 450}, 2);
    EXPECT_DOUBLE_EQ(g.zoom(), 2);
    EXPECT_EQ(g.pan(), QPointF(0, 0));
    expectRect(g.display(), -800, -450, 3200, 1800);
  }
  {  // the top-left corner stays still
    auto g = make(1600, 900);
    g.zoomAt({0, 0}, 2);
    expectRect(g.display(), 0, 0, 3200, 1800);
  }
  {  // a point inside keeps its place
    auto g = make(1600, 900);
    g.zoomAt({400, 300}, 1.5);
    const QPointF f = g.toRemote({400, 300});
    EXPECT_NEAR(f.x(), 0.25, 1e-9);
    EXPECT_NEAR(f.y(), 1.0 / 3, 1e-9);
  }
  {  // limits: 7 stops at 6, below 1 stops at 1 with the pan back at 0
    auto g = make(1600, 900);
    g.zoomAt({100, 100}, 7);
    EXPECT_DOUBLE_EQ(g.zoom(), 6);
    g.zoomAt({100, 100}, 1.5);
    EXPECT_DOUBLE_EQ(g.zoom(), 6);
    g.zoomAt({1500, 800}, 0.01);
    EXPECT_DOUBLE_EQ(g.zoom(), 1);
    EXPECT_EQ(g.pan(), QPointF(0, 0));
  }
}

TEST(SessionGeometry, ClampsThePan) {
  // A 1000x800 view with a 1000x562.5 picture: at zoom 1.2 it is 1200 x 675, wider than the view but not
  // higher, so it stays centred vertically and covers the view horizontally.
  auto g = make(1000, 800);
  g.zoomAt({500, 400}, 1.2);
  g.panBy({1000, 1000});
  EXPECT_NEAR(g.pan().x(), 100, 1e-9);  // left edge at 0
  EXPECT_NEAR(g.pan().y(), 0, 1e-9);
  g.panBy({-5000, 0});
  EXPECT_NEAR(g.pan().x(), -100, 1e-9);  // right edge at 1000
  // At zoom 1 the pan is always 0 after a clamp.
  g.fit();
  g.panBy({30, -30});
  EXPECT_EQ(g.pan(), QPointF(0, 0));
  // Growing the view until the zoomed picture fits recentres it; shrinking re-clamps at once.
  auto h = make(1000, 800);
  h.zoomAt({0, 0}, 1.5);  // 1500 x 843.75: higher than the view, so both axes may pan
  EXPECT_NEAR(h.pan().x(), 250, 1e-9);
  EXPECT_NEAR(h.pan().y(), 21.875, 1e-9);
  EXPECT_TRUE(h.setView({1000, 2000}));  // now the height fits: centred vertically, left edge still at 0
  EXPECT_NEAR(h.pan().x(), 250, 1e-9);
  EXPECT_EQ(h.pan().y(), 0);
  EXPECT_TRUE(h.setView({700, 2000}));
  EXPECT_NEAR(h.display().left(), 0, 1e-9);
  EXPECT_FALSE(h.setView({700, 2000}));
}

TEST(SessionGeometry, TouchpadMovementAndCursorFollowing) {
  struct Case {
    QPointF delta;
    double k;
  } speeds[] = {{{6, 0}, 1.6}, {{0, 30}, 3.5}, {{300, 400}, 3.5}, {{0, 0}, 1.1}, {{3, 4}, 1.1 + 5.0 / 12}};
  for (const auto& c : speeds) {
    auto g = make(1600, 900);
    ASSERT_TRUE(g.moveBy(MouseMode::touchpad, c.delta, {}));
    EXPECT_NEAR(g.cursor().x(), std::clamp(0.5 + c.delta.x() / 1600 * c.k, 0.0, 1.0), 1e-9);
    EXPECT_NEAR(g.cursor().y(), std::clamp(0.5 + c.delta.y() / 900 * c.k, 0.0, 1.0), 1e-9);
  }
  // No picture area: nothing moves.
  SessionGeometry none;
  EXPECT_FALSE(none.moveBy(MouseMode::touchpad, {10, 0}, {}));
  EXPECT_EQ(none.cursor(), QPointF(0.5, 0.5));
  // Direct mode: the finger is the pointer.
  auto d = make(1600, 900);
  EXPECT_TRUE(d.moveBy(MouseMode::direct, {}, {400, 225}));
  EXPECT_EQ(d.cursor(), QPointF(0.25, 0.25));

  // At zoom 1 the cursor never pans.
  auto z1 = make(1600, 900);
  z1.setCursor({0.999, 0.5});
  z1.followCursor();
  EXPECT_EQ(z1.pan(), QPointF(0, 0));
  // At zoom 2 the picture pans so that the cursor is 40 px inside the right edge...
  auto z2 = make(1600, 900);
  z2.zoomAt({800, 450}, 2);  // display -800..2400
  z2.setCursor({0.75, 0.5});  // at x = 1600
  z2.followCursor();
  EXPECT_NEAR(z2.toScreen(z2.cursor()).x(), 1560, 1e-9);
  // ...or until the picture's right edge meets the view's.
  z2.setCursor({1, 0.5});
  z2.followCursor();
  EXPECT_NEAR(z2.display().right(), 1600, 1e-9);
}

}  // namespace
}  // namespace zelk::app
