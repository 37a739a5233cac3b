#include "ui/session/session_input.hpp"

#include <map>
#include <string>
#include <vector>

#include <QString>
#include <gtest/gtest.h>

namespace zelk::app {
namespace {

class FakeClock : public InputClock {
 public:
  qint64 nowMs() const override { return now; }
  int start(int ms, std::function<void()> fire) override {
    timers[++next] = {now + ms, std::move(fire)};
    return next;
  }
  void cancel(int id) override { timers.erase(id); }
  void advance(qint64 ms) {
    const qint64 until = now + ms;
    for (;;) {
      auto due = timers.end();
      for (auto it = timers.begin(); it != timers.end(); ++it)
        if (it->second.first <= until && (due == timers.end() || it->second.first < due->second.first)) due = it;
      if (due == timers.end()) break;
      now = due->second.first;
      auto fire = std::move(due->second.second);
      timers.erase(due);
      fire();
    }
    now = until;
  }
  qint64 now = 1000;
  int next = 0;
  std::map<int, std::pair<qint64, std::function<void()>>> timers;
};

std::string pt(double x, double y) { return QStringLiteral("%1,%2").arg(x).arg(y).toStdString(); }

struct Rig {
  explicit Rig(MouseMode mode) {
    g.setVideo(1600, 900, 0, 0);
    g.setView({1600, 900});  // the picture fills the view: 1 px = 1/1600
    input = std::make_unique<PointerInput>(
        g, mode, clock,
        InputSink{[this](double x, double y) { log.push_back("move " + pt(x, y)); },
                  [this](int b, bool d, double x, double y) {
                    log.push_back("button " + std::to_string(b) + (d ? " down " : " up ") + pt(x, y));
                  },
                  [this](int b, double x, double y) { log.push_back("click " + std::to_string(b) + " " + pt(x, y)); },
                  [this](int dx, int dy) { log.push_back("wheel " + std::to_string(dx) + "," + std::to_string(dy)); },
                  [this] { log.push_back("focus"); }, nullptr});
  }
  void touch(PointerPhase ph, int id, QPointF p, QPointF d = {}) { input->pointer(PointerKind::touch, ph, id, p, 1, d); }
  // One finger taps at `p`.
  void tap(QPointF p) {
    touch(PointerPhase::down, 1, p);
    touch(PointerPhase::up, 1, p);
  }
  // A tap at `p`, then the finger down there again 100 ms later: the start of a tap-and-drag.
  void tapThenPress(QPointF p) {
    tap(p);
    clock.advance(100);
    touch(PointerPhase::down, 1, p);
  }
  std::vector<std::string> take() { return std::exchange(log, {}); }
  SessionGeometry g;
  FakeClock clock;
  std::vector<std::string> log;
  std::unique_ptr<PointerInput> input;
};

using V = std::vector<std::string>;

TEST(PointerInput, MouseButtonsAndMovesPassThrough) {
  Rig r(MouseMode::touchpad);
  auto& in = *r.input;
  in.pointer(PointerKind::mouse, PointerPhase::hover, 0, {400, 450}, 0);
  in.pointer(PointerKind::mouse, PointerPhase::down, 0, {-20, 450}, 1);  // on the bar: edge of the picture
  in.pointer(PointerKind::mouse, PointerPhase::move, 0, {800, 450}, 1);
  in.pointer(PointerKind::mouse, PointerPhase::move, 0, {800, 450}, 3);  // right joins during a move
  in.pointer(PointerKind::mouse, PointerPhase::up, 0, {1600, 900}, 0);
  EXPECT_EQ(r.take(), (V{"move 0.25,0.5", "button 0 down 0,0.5", "focus", "move 0.5,0.5", "move 0.5,0.5",
                          "button 1 down 0.5,0.5", "button 0 up 1,1", "button 1 up 1,1"}));
  in.pointer(PointerKind::mouse, PointerPhase::down, 0, {0, 0}, 4 | 8 | 16);
  in.pointer(PointerKind::mouse, PointerPhase::cancel, 0, {0, 0}, 4 | 8 | 16);
  EXPECT_EQ(r.take(), (V{"button 2 down 0,0", "button 3 down 0,0", "button 4 down 0,0", "focus", "button 2 up 0,0",
                          "button 3 up 0,0", "button 4 up 0,0"}));
}

TEST(PointerInput, WheelScalesAndRoundsHalvesAwayFromZero) {
  struct Case {
    QPointF delta;
    const char* sent;
  } cases[] = {{{0, 100}, "wheel 0,120"}, {{0, 0.3}, "wheel 0,0"},    {{0, -100}, "wheel 0,-120"},
               {{5, 0}, "wheel 6,0"},     {{0, 1.25}, "wheel 0,2"},   {{0, -1.25}, "wheel 0,-2"}};
  for (const auto& c : cases) {
    Rig r(MouseMode::touchpad);
    r.input->scroll(c.delta);
    EXPECT_EQ(r.take(), V{c.sent});
  }
}

TEST(PointerInput, TouchpadTapsClickLaterAtTheCursor) {
  Rig r(MouseMode::touchpad);
  r.tap({100, 100});
  r.clock.advance(259);
  EXPECT_TRUE(r.take().empty());
  r.clock.advance(1);
  EXPECT_EQ(r.take(), V{"click 0 0.5,0.5"});  // the cursor, not the tap position

  // A quick double tap yields one click, 260 ms after the second tap.
  r.tapThenPress({100, 100});
  r.touch(PointerPhase::up, 1, {100, 100});
  r.clock.advance(259);
  EXPECT_TRUE(r.take().empty());
  r.clock.advance(1);
  EXPECT_EQ(r.take(), V{"click 0 0.5,0.5"});
  r.clock.advance(1000);
  EXPECT_TRUE(r.take().empty());
}

TEST(PointerInput, TouchpadTapAndDragHoldsTheLeftButton) {
  Rig r(MouseMode::touchpad);
  r.tapThenPress({100, 100});
  EXPECT_TRUE(r.input->armed());
  r.touch(PointerPhase::move, 1, {130, 100}, {30, 0});  // past the pan threshold: the drag begins
  r.touch(PointerPhase::move, 1, {136, 100}, {6, 0});
  r.touch(PointerPhase::up, 1, {136, 100});
  r.clock.advance(1000);
  // Down at the cursor, a relative move of 6 px (k = 1.6) and up when the finger lifts; no click.
  EXPECT_EQ(r.take(), (V{"button 0 down 0.5,0.5", "move 0.506,0.5", "button 0 up 0.506,0.5"}));

  // Tap, then hold: a long press holds the button; its movement drags.
  r.tapThenPress({100, 100});
  r.clock.advance(TouchRecognizer::kLongPressMs);
  r.touch(PointerPhase::move, 1, {103, 104}, {3, 4});
  r.touch(PointerPhase::up, 1, {103, 104});
  const auto log = r.take();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "button 0 down 0.506,0.5");
  EXPECT_EQ(log[2].substr(0, 11), "button 0 up");
}

TEST(PointerInput, TouchpadTapThenTwoFingersDeliversTheWithheldClick) {
  Rig r(MouseMode::touchpad);
  r.tapThenPress({100, 100});
  EXPECT_TRUE(r.take().empty());
  r.touch(PointerPhase::down, 2, {200, 100});
  EXPECT_EQ(r.take(), V{"click 0 0.5,0.5"});
}

TEST(PointerInput, LongPressIsARightClick) {
  for (auto mode : {MouseMode::touchpad, MouseMode::direct}) {
    Rig r(mode);
    r.touch(PointerPhase::down, 1, {400, 225});
    r.clock.advance(TouchRecognizer::kLongPressMs);
    r.touch(PointerPhase::move, 1, {410, 225}, {10, 0});  // a right click's movement does nothing
    r.touch(PointerPhase::up, 1, {410, 225});
    r.clock.advance(1000);
    EXPECT_EQ(r.take(), V{mode == MouseMode::direct ? "click 1 0.25,0.25" : "click 1 0.5,0.5"});
  }
}

TEST(PointerInput, TwoFingerTapRules) {
  struct Case {
    const char* name;
    int fingers;
    qint64 heldMs;
    double travel;
    bool cancel;
    bool rightClick;
  } cases[] = {
      {"quick tap", 2, 100, 0, false, true},        {"held 400 ms", 2, 400, 0, false, false},
      {"travelled 30 px", 2, 100, 15, false, false}, {"travelled 28 px", 2, 100, 14, false, true},
      {"cancelled", 2, 100, 0, true, false},        {"three fingers", 3, 100, 0, false, false},
  };
  for (const auto& c : cases) {
    for (auto mode : {MouseMode::touchpad, MouseMode::direct}) {
      SCOPED_TRACE(c.name);
      Rig r(mode);
      for (int f = 1; f <= c.fingers; ++f) r.touch(PointerPhase::down, f, {100.0 * f, 100});
      if (c.travel > 0) {  // both fingers move the same way: travel adds up over fingers
        r.touch(PointerPhase::move, 1, {100 + c.travel, 100}, {c.travel, 0});
        r.touch(PointerPhase::move, 2, {200 + c.travel, 100}, {c.travel, 0});
      }
      r.clock.advance(c.heldMs);
      for (int f = 1; f <= c.fingers; ++f)
        r.touch(c.cancel ? PointerPhase::cancel : PointerPhase::up, f, {100.0 * f + c.travel, 100});
      r.clock.advance(1000);
      const auto log = r.take();
      const bool clicked = std::count(log.begin(), log.end(), std::string("click 1 0.5,0.5")) == 1;
      EXPECT_EQ(clicked, c.rightClick);
      EXPECT_EQ(log.size(), c.rightClick ? 1u : 0u);
    }
  }
}

TEST(PointerInput, TwoFingersDecideBetweenZoomAndScroll) {
  {  // a 7 % spread zooms, even with more than 10 px of movement in the same update
    Rig r(MouseMode::touchpad);
    r.input->onScaleStart(2, {800, 450});
    r.input->onScaleUpdate(2, {812, 450}, {12, 0}, 1.07);
    EXPECT_EQ(r.input->gesture(), PointerInput::Gesture::zoom);
    EXPECT_NEAR(r.g.zoom(), 1.07, 1e-9);
  }
  {  // 11 px with 5 %: scroll; the gathered movement before the decision is not sent
    Rig r(MouseMode::touchpad);
    r.input->onScaleStart(2, {800, 450});
    r.input->onScaleUpdate(2, {800, 444}, {0, -6}, 1.02);
    EXPECT_EQ(r.input->gesture(), PointerInput::Gesture::twoFingerPending);
    r.input->onScaleUpdate(2, {800, 439}, {0, -5}, 1.05);
    EXPECT_EQ(r.input->gesture(), PointerInput::Gesture::scroll);
    EXPECT_EQ(r.take(), V{"wheel 0,20"});  // only the deciding update: 5 px up x 4
    EXPECT_DOUBLE_EQ(r.g.zoom(), 1);
  }
  {  // 0.1 px per update: nothing, nothing, then 1 with 0.2 carried, cleared at the end
    Rig r(MouseMode::touchpad);
    r.input->onScaleStart(2, {800, 450});
    r.input->onScaleUpdate(2, {800, 439}, {0, -11}, 1);
    r.take();
    for (int n = 0; n < 3; ++n) r.input->onScaleUpdate(2, {800, 439}, {0, -0.1}, 1);
    EXPECT_EQ(r.take(), V{"wheel 0,1"});
    r.input->onScaleEnd();
    r.input->onScaleStart(2, {800, 450});
    r.input->onScaleUpdate(2, {800, 439}, {0, 11}, 1);
    r.take();
    r.input->onScaleUpdate(2, {800, 439}, {0, -0.2}, 1);
    EXPECT_TRUE(r.take().empty());
  }
}

TEST(PointerInput, RealPinchThroughTheRecogniserZooms) {
  Rig r(MouseMode::direct);
  r.touch(PointerPhase::down, 1, {700, 450});
  r.touch(PointerPhase::down, 2, {900, 450});
  for (int step = 1; step <= 10; ++step) {
    r.touch(PointerPhase::move, 1, {700.0 - 10 * step, 450}, {-10, 0});
    r.touch(PointerPhase::move, 2, {900.0 + 10 * step, 450}, {10, 0});
  }
  r.touch(PointerPhase::up, 1, {600, 450});
  r.touch(PointerPhase::up, 2, {1000, 450});
  EXPECT_NEAR(r.g.zoom(), 2.0, 0.1);  // the spread doubled (less the undecided first step)
  EXPECT_TRUE(r.take().empty());
  EXPECT_EQ(r.input->pointers(), 0);
}

TEST(PointerInput, DirectModeDragStartsAfterSixPixels) {
  Rig r(MouseMode::direct);
  r.input->onScaleStart(1, {400, 225});
  r.input->onScaleUpdate(1, {405, 225}, {5, 0}, 1);
  EXPECT_TRUE(r.take().empty());
  r.input->onScaleUpdate(1, {406, 225}, {1, 0}, 1);
  EXPECT_EQ(r.take(), (V{"button 0 down 0.25,0.25", "move 0.25375,0.25"}));
  r.input->onScaleEnd();
  EXPECT_EQ(r.take(), V{"button 0 up 0.25375,0.25"});
  // Tap in direct mode: a click at once where the finger was.
  r.touch(PointerPhase::down, 1, {800, 450});
  r.touch(PointerPhase::up, 1, {800, 450});
  EXPECT_EQ(r.take(), V{"click 0 0.5,0.5"});
}

TEST(PointerInput, HostCursorReportsWaitForTheFingers) {
  Rig r(MouseMode::touchpad);
  r.input->hostCursor(0.1, 0.2);
  EXPECT_EQ(r.g.cursor(), QPointF(0.1, 0.2));
  r.input->onScaleStart(2, {800, 450});
  r.input->hostCursor(0.3, 0.3);  // during a two-finger gesture: dropped
  EXPECT_EQ(r.g.cursor(), QPointF(0.1, 0.2));
  r.input->onScaleEnd();
  // Once the gesture ended the reports apply again, and the next single touch is one finger.
  r.input->hostCursor(0.3, 0.3);
  EXPECT_EQ(r.g.cursor(), QPointF(0.3, 0.3));
  r.touch(PointerPhase::down, 1, {100, 100});
  r.touch(PointerPhase::move, 1, {130, 100}, {30, 0});
  EXPECT_EQ(r.input->pointers(), 1);
  EXPECT_EQ(r.input->gesture(), PointerInput::Gesture::none);
  r.touch(PointerPhase::move, 1, {136, 100}, {6, 0});
  EXPECT_EQ(r.input->gesture(), PointerInput::Gesture::move);
}

TEST(TouchRecognizer, OneWinnerPerFinger) {
  FakeClock clock;
  std::vector<std::string> log;
  TouchRecognizer rec(clock, {[&](QPointF) { log.push_back("tap"); }, [&](QPointF) { log.push_back("long"); },
                              [&](QPointF) { log.push_back("longmove"); }, [&] { log.push_back("longend"); },
                              [&](int n, QPointF) { log.push_back("start" + std::to_string(n)); },
                              [&](int n, QPointF, QPointF, double) { log.push_back("update" + std::to_string(n)); },
                              [&] { log.push_back("end"); }});
  rec.down(1, {0, 0});
  rec.move(1, {10, 10});  // within the threshold
  clock.advance(TouchRecognizer::kLongPressMs - 1);
  rec.up(1, {10, 10});
  EXPECT_EQ(log, V{"tap"});
  log.clear();
  rec.down(1, {0, 0});
  clock.advance(TouchRecognizer::kLongPressMs);
  rec.move(1, {50, 0});
  rec.up(1, {50, 0});
  EXPECT_EQ(log, (V{"long", "longmove", "longend"}));
  log.clear();
  rec.down(1, {0, 0});
  rec.move(1, {20, 0});
  clock.advance(2000);  // no long press once panning
  rec.down(2, {100, 0});
  rec.move(2, {120, 0});
  rec.up(1, {20, 0});
  rec.up(2, {120, 0});
  EXPECT_EQ(log, (V{"start1", "update2", "update2", "update1", "end"}));
  EXPECT_EQ(rec.fingers(), 0);
}

}  // namespace
}  // namespace zelk::app
