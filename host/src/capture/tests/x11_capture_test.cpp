// Runs under a private Xvfb (1920x1080) with a window manager.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "platform/panel.hpp"
#include "zelk/testing/own_xserver.hpp"

namespace zelk::capture {
namespace {

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Rounds until `pred` holds (a few seconds at most).
template <class Pred>
bool rounds_until(Capturer& c, Pred pred) {
  for (int i = 0; i < 100; ++i) {
    auto r = c.next_frame(50);
    if (!r) {
      ADD_FAILURE() << r.error().chain();
      return false;
    }
    if (pred(*r)) return true;
  }
  return false;
}

TEST(X11Capture, ScreenPointerAndDamage) {
  const auto list = list_monitors();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].width, 1920);
  EXPECT_EQ(list[0].height, 1080);
  EXPECT_TRUE(list[0].primary);

  auto cap = open_output(0);
  ASSERT_TRUE(cap.ok()) << cap.error().chain();
  EXPECT_EQ(cap->staging_width, 1920u);
  EXPECT_EQ(cap->frame.size(), 1920u * 1080 * 4);
  // The first round copies a picture at once, without waiting.
  auto first = cap->next_frame(0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, FrameChange::Picture);
  EXPECT_TRUE(cap->has_frame);
  EXPECT_EQ(cap->pointer_shape_info.type, kPointerColor);
  EXPECT_FALSE(cap->pointer_shape.empty());

  run("xdotool mousemove 300 200");
  ASSERT_TRUE(rounds_until(*cap, [&](FrameChange) {
    return cap->pointer_position == Point{300 - cap->pointer_shape_info.hot_x, 200 - cap->pointer_shape_info.hot_y};
  }));
  EXPECT_TRUE(cap->pointer_visible);

  // A still screen reports nothing within the wait limit.
  while (*cap->next_frame(0) != FrameChange::Nothing) {
  }
  // A solid root background repaints the screen: a new picture with that colour arrives.
  run("xsetroot -solid '#204080'");
  ASSERT_TRUE(rounds_until(*cap, [&](FrameChange c) {
    const auto* p = &cap->frame[(1000 * 1920 + 1800) * 4];
    return c == FrameChange::Picture && p[0] == 0x80 && p[1] == 0x40 && p[2] == 0x20;
  }));

  // compose draws the opaque pointer pixels into a copy and leaves the frame alone.
  std::vector<std::uint8_t> composed;
  cap->compose(composed);
  EXPECT_EQ(composed.size(), cap->frame.size());
  EXPECT_NE(composed, cap->frame);
}

TEST(X11Capture, FakeOutputsSplitTheScreen) {
  platform::set_fake_outputs_for_tests(std::vector<platform::OutputDesc>{{"RIGHT", 960, 0, 960, 1080}, {"LEFT", 0, 0, 960, 1080}});
  const auto list = list_monitors();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "LEFT");
  auto cap = open_output(1);
  ASSERT_TRUE(cap.ok()) << cap.error().chain();
  EXPECT_EQ(cap->monitor.name, "RIGHT");
  EXPECT_EQ(cap->staging_width, 960u);
  run("xdotool mousemove 1000 50");
  ASSERT_TRUE(rounds_until(*cap, [&](FrameChange) {
    return cap->has_frame && cap->pointer_visible &&
           cap->pointer_position == Point{40 - cap->pointer_shape_info.hot_x, 50 - cap->pointer_shape_info.hot_y};
  }));
  run("xdotool mousemove 10 50");
  ASSERT_TRUE(rounds_until(*cap, [&](FrameChange) { return !cap->pointer_visible; }));
  platform::set_fake_outputs_for_tests(std::nullopt);
}

// A capture whose X server goes away reports an error instead of ending the process.
TEST(X11Capture, LostServerIsAnErrorNotAnExit) {
  zelk::testing::OwnXServer x("320x240x24");
  ASSERT_FALSE(x.display().empty());
  const std::string old = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", x.display().c_str(), 1);
  auto cap = open_output(0);
  setenv("DISPLAY", old.c_str(), 1);
  ASSERT_TRUE(cap.ok()) << cap.error().chain();
  EXPECT_EQ(cap->staging_width, 320u);
  ASSERT_TRUE(cap->next_frame(0).ok());
  x.stop();
  std::optional<Error> error;
  for (int i = 0; i < 20 && !error; ++i)
    if (auto r = cap->next_frame(20); !r) error = r.error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->chain(), "yakalama kesildi: X bağlantısı koptu");
}

// RandR monitors laid over the one Xvfb output: sorted primary first (both at the origin keep the
// server's order), then by left.
TEST(X11Capture, RandrMonitorsInOrder) {
  run("xrandr --setmonitor RIGHT 960/100x1080/100+960+0 none && xrandr --setmonitor LEFT 960/100x1080/100+0+0 none");
  const auto list = list_monitors();
  std::vector<std::string> names;
  for (const auto& m : list) names.push_back(m.name + (m.primary ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"LEFT*", "screen*", "RIGHT"}));
  auto cap = open_output(2);
  ASSERT_TRUE(cap.ok()) << cap.error().chain();
  EXPECT_EQ(cap->monitor, (MonitorInfo{2, "RIGHT", 960, 0, 960, 1080, false}));
  run("xdotool mousemove 1500 600");
  ASSERT_TRUE(rounds_until(*cap, [&](FrameChange) {
    return cap->has_frame && cap->pointer_position == Point{540 - cap->pointer_shape_info.hot_x, 600 - cap->pointer_shape_info.hot_y};
  }));
  run("xrandr --delmonitor RIGHT && xrandr --delmonitor LEFT");
  EXPECT_EQ(list_monitors().size(), 1u);
}

// Last: it shrinks the shared screen. The open capture follows the new size, which is what makes the
// video thread re-open its stream.
TEST(X11Capture, FollowsAScreenSizeChange) {
  auto cap = open_output(0);
  ASSERT_TRUE(cap.ok()) << cap.error().chain();
  ASSERT_TRUE(cap->next_frame(0).ok());
  ASSERT_EQ(cap->staging_width, 1920u);
  // Xvfb resizes its frame buffer but refuses the matching output mode, so xrandr reports a failure.
  (void)std::system("xrandr --fb 1280x720 >/dev/null 2>&1");
  ASSERT_TRUE(rounds_until(*cap, [&](FrameChange) { return cap->staging_width == 1280u; }));
  EXPECT_EQ(cap->staging_height, 720u);
  EXPECT_EQ(cap->frame.size(), 1280u * 720 * 4);
  const auto list = list_monitors();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].width, 1280);
}

// The monitor list is read on any thread (the local API, a session's start) while the video thread opens
// and closes its capture: Xlib's extension bookkeeping is shared by every connection of the process.
// Every X user of the host shares the extension libraries' display lists: the panel reads the screen with
// RandR on its own connection while the capture opens and closes.
TEST(X11Capture, MonitorListsPanelAndCapturesOnManyThreadsAtOnce) {
  std::atomic<bool> stop{false};
  std::atomic<int> lists{0}, captures{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        if (list_monitors().size() != 1) ++failures;
        ++lists;
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        if (!platform::panel_screen()) ++failures;
        ++lists;
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        auto cap = open_output(0);
        if (!cap || !cap->next_frame(0)) ++failures;
        ++captures;
      }
    });
  }
  // Runs until every kind has overlapped the others many times; a busy machine only takes longer.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((lists < 40 || captures < 10) && failures == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(lists.load(), 40);
  EXPECT_GE(captures.load(), 10);
}

}  // namespace
}  // namespace zelk::capture
