// The panel on a real X server (run under Xvfb with a window manager): place and size at two DPIs,
// clicks with xdotool, closing from the session.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zelk/testing/wait.hpp"
#include "panel/panel.hpp"
#include "panel/view.hpp"
#include "platform/panel.hpp"

namespace zelk::panel {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

void set_dpi(int dpi) { run("echo 'Xft.dpi: " + std::to_string(dpi) + "' | xrdb -merge"); }

template <class F>
bool wait_for(F&& cond, std::chrono::milliseconds limit = 30s) {
  return zelk::testing::wait_until(cond, limit);
}

struct Geometry {
  int x = -1, y = -1, w = -1, h = -1;
  bool override_redirect = false;
};

Geometry geometry(std::uintptr_t window) {
  const std::string info = run("xwininfo -id " + std::to_string(window) + " 2>/dev/null");
  Geometry g;
  auto num = [&](const char* label) {
    std::smatch m;
    const std::regex re(std::string(label) + R"(:\s+(-?\d+))");
    return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
  };
  g.x = num("Absolute upper-left X");
  g.y = num("Absolute upper-left Y");
  g.w = num("Width");
  g.h = num("Height");
  g.override_redirect = info.find("Override Redirect State: yes") != std::string::npos;
  return g;
}

struct OpenPanel {
  PanelHandle handle = PanelHandle::create();
  std::atomic<int> disconnects{0};
  std::uintptr_t window = 0;

  explicit OpenPanel(PanelTexts texts = panel_texts("en", "Alice")) {
    auto cb = std::make_shared<const std::function<void()>>([this] { ++disconnects; });
    EXPECT_TRUE(start_panel_thread(std::move(texts), cb, handle.share()));
    EXPECT_TRUE(wait_for([&] { return handle.window() != 0; }));
    window = handle.window();
    // Mapped and painted once it reports a map state.
    EXPECT_TRUE(wait_for([&] { return run("xwininfo -id " + std::to_string(window)).find("IsViewable") != std::string::npos; }));
  }
  ~OpenPanel() {
    handle.release();
    wait_for([] { return current_state_for_tests() == nullptr; });
  }
  void click(int x, int y) const {
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  }
};

TEST(PanelX11, SizeAndPlaceFollowTheDpi) {
  // The window manager's work area here is the whole 1920×1080 screen.
  struct Case {
    int dpi;
    Geometry want;
  };
  const Case cases[] = {{96, {1568, 972, 340, 96}}, {144, {1392, 918, 510, 144}}};
  for (const auto& c : cases) {
    set_dpi(c.dpi);
    OpenPanel p;
    const Geometry g = geometry(p.window);
    EXPECT_EQ(g.x, c.want.x) << c.dpi;
    EXPECT_EQ(g.y, c.want.y) << c.dpi;
    EXPECT_EQ(g.w, c.want.w) << c.dpi;
    EXPECT_EQ(g.h, c.want.h) << c.dpi;
    EXPECT_TRUE(g.override_redirect);
    if (c.dpi == 144) {
      if (const char* shot = std::getenv("ZELK_PANEL_SCREENSHOT")) {
        run("xdotool mousemove 10 10");
        std::this_thread::sleep_for(1200ms);  // one repaint with a running clock
        run("import -window root /tmp/zelk-panel-root.png && convert /tmp/zelk-panel-root.png -crop " +
            std::to_string(g.w + 24) + "x" + std::to_string(g.h + 24) + "+" + std::to_string(g.x - 12) + "+" +
            std::to_string(g.y - 12) + " +repage '" + shot + "'");
      }
    }
  }
  set_dpi(96);
}

TEST(PanelX11, ButtonDisconnectsAndCloseHidesWithoutFocus) {
  set_dpi(96);
  // A window that holds the focus, so the test can see that the panel does not take it.
  const int focus_pid = std::atoi(run("xmessage -title zelk-focus focus >/dev/null 2>&1 & echo $!").c_str());
  ASSERT_GT(focus_pid, 0);
  std::string focus_before;
  wait_for([&] {
    focus_before = run("xdotool search --name '^zelk-focus$' windowfocus --sync getwindowfocus 2>/dev/null");
    return !focus_before.empty();
  });
  ASSERT_FALSE(focus_before.empty());

  OpenPanel p;
  const int bx = 1568 + 340 - 72, by = 976 + 72;  // inside the button (208..328, 60..84)
  const int cx = 1568 + 340 - 20, cy = 976 + 20;  // inside the ✕ (308..332, 8..32)
  p.click(bx, by);
  EXPECT_TRUE(wait_for([&] { return p.disconnects == 1; }));
  EXPECT_NE(p.handle.window(), 0u) << "the button asks the session; it does not close the panel";

  // Pressed on the button and released elsewhere on the panel: nothing. Pressed elsewhere and released
  // on the button: a disconnect.
  run("xdotool mousemove " + std::to_string(bx) + " " + std::to_string(by) + " mousedown 1 mousemove 1600 1000 mouseup 1");
  run("xdotool mousemove 1600 1000 mousedown 1 mousemove " + std::to_string(bx) + " " + std::to_string(by) + " mouseup 1");
  EXPECT_TRUE(wait_for([&] { return p.disconnects == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.disconnects, 2);
  EXPECT_EQ(run("xdotool getwindowfocus"), focus_before);

  p.click(cx, cy);
  EXPECT_TRUE(wait_for([&] { return p.handle.window() == 0; }));
  EXPECT_TRUE(wait_for([] { return current_state_for_tests() == nullptr; }));
  EXPECT_EQ(p.disconnects, 2);
  EXPECT_EQ(geometry(p.window).w, -1) << "window gone";
  kill(focus_pid, SIGTERM);
}

TEST(PanelX11, ReleaseClosesTheWindowAndANewerPanelKeepsItsState) {
  set_dpi(96);
  OpenPanel first(panel_texts("de", "Bob"));
  const std::uintptr_t first_window = first.window;
  {
    OpenPanel second(panel_texts("tr", "Ayşe"));
    first.handle.release();
    EXPECT_TRUE(wait_for([&] { return geometry(first_window).w == -1; }));
    // The first panel's exit left the slot to the second, which still paints and answers clicks.
    ASSERT_NE(current_state_for_tests(), nullptr);
    EXPECT_EQ(current_state_for_tests()->line, "Ayşe bu bilgisayara bağlı");
    second.click(1568 + 340 - 72, 976 + 72);
    EXPECT_TRUE(wait_for([&] { return second.disconnects == 1; }));
    const std::uintptr_t second_window = second.window;
    second.handle.release();
    EXPECT_TRUE(wait_for([&] { return geometry(second_window).w == -1; }));
  }
  EXPECT_TRUE(wait_for([] { return current_state_for_tests() == nullptr; }));
}

TEST(PanelX11, SitsInThePrimaryMonitorsWorkArea) {
  set_dpi(96);
  // Once the window manager is up it no longer rewrites the work area on its own.
  ASSERT_TRUE(wait_for([] { return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }));
  const std::string saved_area = run("xprop -root -notype _NET_WORKAREA | sed 's/.*= //'");
  run("xrandr --setmonitor '*left' 960/254x1080/286+0+0 none && xrandr --setmonitor right 960/254x1080/286+960+0 none");
  // The manager answers the monitor change by writing the work area again. It handles events in order, so
  // once it has taken on a window mapped after the change, that write is done and cannot undo the one below.
  const int marker_pid = std::atoi(run("xmessage -title zelk-wm-sync sync >/dev/null 2>&1 & echo $!").c_str());
  ASSERT_GT(marker_pid, 0);
  const bool managed =
      wait_for([] { return run("xprop -name zelk-wm-sync WM_STATE 2>/dev/null").find("Normal") != std::string::npos; });
  kill(marker_pid, SIGTERM);
  ASSERT_TRUE(managed) << "the window manager never took on a new window";
  run("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '0, 0, 1920, 1040'");  // a 40-pixel bar along the bottom
  {
    OpenPanel p;
    const Geometry g = geometry(p.window);
    EXPECT_EQ(g.x, 960 - 340 - 12);
    EXPECT_EQ(g.y, 1040 - 96 - 12);
  }
  run("xrandr --delmonitor left; xrandr --delmonitor right");
  run("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '" + saved_area.substr(0, saved_area.find('\n')) + "'");
}

// Two characters side by side: one that only another installed font has, one that no font has.
class GlyphView : public platform::PanelView {
 public:
  void paint(platform::PanelCanvas& canvas, int w, int h) override {
    canvas.fill_rect({0, 0, w, h}, {255, 255, 255});
    canvas.draw_text({24, 400}, {0, 0, 0}, {0, 0, 40, 40}, "\u2329", true);
    canvas.draw_text({24, 400}, {0, 0, 0}, {40, 0, 80, 40}, "\U0010FFFD", true);
  }
  platform::PointerAction pointer(int, int, platform::PointerEvent, bool&) override {
    return platform::PointerAction::None;
  }
};

TEST(PanelX11, CharactersTheMainFontLacksComeFromAnother) {
  GlyphView view;
  auto window = platform::create_panel_window({100, 100, 180, 140}, "glyphs", view);
  ASSERT_TRUE(window);
  const std::string id = std::to_string(window->handle());
  std::thread loop([&] { window->run(50ms); });
  ASSERT_TRUE(wait_for([&] { return run("xwininfo -id " + id).find("IsViewable") != std::string::npos; }));
  // Shown is not yet painted: look again until the two glyphs differ (a loaded machine paints late).
  const std::string shot = "/tmp/zelk-glyphs-" + std::to_string(getpid());
  std::string differing;
  wait_for([&] {
    run("import -window " + id + " " + shot + ".png && convert " + shot + ".png -crop 40x40+0+0 +repage " + shot +
        "-a.png && convert " + shot + ".png -crop 40x40+40+0 +repage " + shot + "-b.png");
    differing = run("compare -metric AE " + shot + "-a.png " + shot + "-b.png null: 2>&1");
    return std::atoi(differing.c_str()) > 20;
  });
  run("rm -f " + shot + ".png " + shot + "-a.png " + shot + "-b.png");
  EXPECT_GT(std::atoi(differing.c_str()), 20) << "both drawn as the missing-glyph box: " << differing;
  platform::post_panel_close(window->handle());
  loop.join();
}

}  // namespace
}  // namespace zelk::panel
