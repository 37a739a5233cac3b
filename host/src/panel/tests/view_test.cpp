#include "panel/view.hpp"

#include <atomic>
#include <cmath>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "zelk/text.hpp"

namespace zelk::panel {
namespace {

using platform::PanelRect;
using std::chrono::seconds;

TEST(PanelTexts, FollowTheLanguageExactlyAndDefaultTheName) {
  struct Case {
    const char* language;
    const char* name;
    const char* line;
    const char* button;
  };
  const Case cases[] = {
      {"en", "  Alice\t", "Alice is connected to this computer", "Disconnect"},
      {"en", "   ", "A remote device is connected to this computer", "Disconnect"},
      {"de", "Bob", "Bob ist mit diesem Computer verbunden", "Trennen"},
      {"de", "", "Ein entferntes Gerät ist mit diesem Computer verbunden", "Trennen"},
      {"tr", "\u3000Ayşe\u00A0", "Ayşe bu bilgisayara bağlı", "Bağlantıyı kes"},
      {"EN", "Bob", "Bob bu bilgisayara bağlı", "Bağlantıyı kes"},
      {"fr", "", "Uzak bir cihaz bu bilgisayara bağlı", "Bağlantıyı kes"},
      {"en", "x\xff", "x\uFFFD is connected to this computer", "Disconnect"},
  };
  for (const auto& c : cases) {
    const PanelTexts t = panel_texts(c.language, c.name);
    EXPECT_EQ(t.title, "zelk Remote") << c.language;
    EXPECT_EQ(t.line, c.line) << c.language << " " << c.name;
    EXPECT_EQ(t.button, c.button) << c.language;
  }
}

TEST(PanelFormat, ElapsedTime) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00:00"},        {425, "07:05"},      {3599, "59:59"}, {3600, "1:00:00"},
      {3723, "1:02:03"},   {36000, "10:00:00"}, {-4, "00:00"},   {360000, "100:00:00"},
  };
  for (auto [s, want] : cases) EXPECT_EQ(format_elapsed(s), want) << s;
}

TEST(PanelFormat, NamesLoseControlAndBidiCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ali\u202Egnp.exe", "Alignp.exe"},
      {"a\nb\tc\x7f\u0085d", "abcd"},
      {"\u2066iso\u2069 \u200Fx\u200E\u061C", "iso x"},
      {"line\u2028break", "linebreak"},
      {"x\x80y", "x\uFFFDy"},
      {"Gerät ✕ 名前", "Gerät ✕ 名前"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(clean_display_text(in), want) << in;
}

TEST(PanelGeometry, ScaleAndWindowPlace) {
  const std::pair<std::optional<double>, float> scales[] = {
      {std::nullopt, 1.0f}, {96.0, 1.0f}, {144.0, 1.5f}, {120.0, 1.25f}, {192.0, 2.0f},
      {0.0, 1.0f},          {-96.0, 1.0f}, {NAN, 1.0f},   {1e12, 1.0f},
  };
  for (auto [dpi, want] : scales) EXPECT_FLOAT_EQ(scale_from_dpi(dpi), want);

  const PanelRect screen{0, 0, 1920, 1080};
  EXPECT_EQ(panel_window_rect(screen, 1.0f), (PanelRect{1568, 972, 1908, 1068}));
  const PanelRect at144 = panel_window_rect(screen, 1.5f);
  EXPECT_EQ(at144.width(), 510);
  EXPECT_EQ(at144.height(), 144);
  EXPECT_EQ(screen.right - at144.right, 18);
  EXPECT_EQ(screen.bottom - at144.bottom, 18);
  // 340 × 1.3 = 441.99997 in single precision: truncation, as the window system would compute it.
  EXPECT_EQ(panel_window_rect(screen, 1.3f).width(), px(340, 1.3f));
}

TEST(PanelGeometry, WorkAreaIsCutToThePrimaryMonitor) {
  const PanelRect primary{1920, 0, 3840, 1080};
  struct Case {
    std::optional<PanelRect> area;
    PanelRect want;
  };
  const Case cases[] = {
      {std::nullopt, primary},
      {PanelRect{0, 0, 3840, 1040}, {1920, 0, 3840, 1040}},   // taskbar along the bottom
      {PanelRect{1920, 30, 3800, 1080}, {1920, 30, 3800, 1080}},
      {PanelRect{0, 0, 1920, 1080}, primary},                   // does not meet the monitor
  };
  for (const auto& c : cases) EXPECT_EQ(work_area_on_monitor(primary, c.area), c.want);
}

// Ten pixels per character; records what is drawn.
class RecordingCanvas : public platform::PanelCanvas {
 public:
  struct Text {
    std::string text;
    PanelRect box;
    float size;
    int weight;
  };
  std::vector<Text> texts;
  std::vector<PanelRect> fills;
  void fill_rect(const PanelRect& r, platform::PanelColour) override { fills.push_back(r); }
  void fill_ellipse(const PanelRect& r, platform::PanelColour) override { fills.push_back(r); }
  void fill_round_rect(const PanelRect& r, int, platform::PanelColour) override { fills.push_back(r); }
  int text_width(const platform::PanelFont&, std::string_view t) override {
    return static_cast<int>(text::count_chars(t)) * 10;
  }
  void draw_text(const platform::PanelFont& f, platform::PanelColour, const PanelRect& box, std::string_view t,
                 bool) override {
    texts.push_back({std::string(t), box, f.pixel_size, f.weight});
  }
};

TEST(PanelFit, EllipsisKeepsWholeCharacters) {
  RecordingCanvas c;
  const platform::PanelFont f;
  EXPECT_EQ(fit_with_ellipsis(c, f, "abcdef", 60), "abcdef");
  EXPECT_EQ(fit_with_ellipsis(c, f, "abcdef", 59), "abcd…");
  EXPECT_EQ(fit_with_ellipsis(c, f, "ğüşıöç", 35), "ğü…");
  EXPECT_EQ(fit_with_ellipsis(c, f, "abc", 5), "…");
  EXPECT_EQ(fit_with_ellipsis(c, f, "", 0), "");
}

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  Clock fn() {
    return [this] { return now; };
  }
};

std::shared_ptr<PanelState> make_state(FakeClock& clock, float scale, DisconnectCallback cb = nullptr) {
  auto st = std::make_shared<PanelState>();
  const PanelTexts t = panel_texts("en", "Alice");
  st->title = t.title;
  st->line = t.line;
  st->button = t.button;
  st->started = clock.now;
  st->scale = scale;
  st->on_disconnect = std::move(cb);
  return st;
}

TEST(PanelPaint, HeaderCarriesTheElapsedTimeAndTargetsFollowTheScale) {
  FakeClock clock;
  auto st = make_state(clock, 1.5f);
  install_state(st);
  SlotView view(clock.fn());
  const std::pair<int, const char*> times[] = {{0, "00:00"}, {3599, "59:59"}, {3600, "1:00:00"}, {36000, "10:00:00"}};
  for (auto [s, want] : times) {
    clock.now = st->started + seconds(s);
    RecordingCanvas c;
    view.paint(c, 510, 138);
    ASSERT_EQ(c.texts.size(), 4u);
    EXPECT_EQ(c.texts[0].text, std::string("zelk Remote  \u00B7  ") + want);
    EXPECT_EQ(c.texts[0].box, (PanelRect{48, 15, 510 - 54, 51}));
    EXPECT_FLOAT_EQ(c.texts[0].size, 19.5f);
    EXPECT_EQ(c.texts[0].weight, 600);
  }
  clock.now = st->started - seconds(5);  // a clock that went back reads 0
  RecordingCanvas c;
  view.paint(c, 510, 138);
  EXPECT_EQ(c.texts[0].text, "zelk Remote  \u00B7  00:00");
  EXPECT_EQ(c.texts[1].text, "✕");
  EXPECT_EQ(c.texts[1].box, (PanelRect{462, 12, 498, 48}));
  EXPECT_EQ(c.texts[2].text, "Alice is connected to this computer");
  EXPECT_EQ(c.texts[2].box, (PanelRect{21, 57, 489, 84}));
  EXPECT_EQ(c.texts[3].text, "Disconnect");
  EXPECT_FLOAT_EQ(c.texts[3].size, 11.5f * 1.5f);
  EXPECT_EQ(st->close_rect, (PanelRect{462, 12, 498, 48}));
  EXPECT_EQ(st->button_rect, (PanelRect{312, 90, 492, 126}));
  // Frame: the whole area in blue, then the dark inside that leaves a band on top.
  EXPECT_EQ(c.fills[0], (PanelRect{0, 0, 510, 138}));
  EXPECT_EQ(c.fills[1], (PanelRect{3, 4, 507, 135}));

  clear_state_if(st);
  RecordingCanvas empty;
  view.paint(empty, 510, 138);
  EXPECT_TRUE(empty.texts.empty() && empty.fills.empty());
}

// The frame shows on every edge, and the button keeps as much room below as at its right, at every
// scale the window is made at (the viewer sees the panel scaled down and through 4:2:0 video).
TEST(PanelPaint, FrameOnEveryEdgeAndTheButtonClearOfTheBottom) {
  FakeClock clock;
  for (float scale : {1.0f, 1.25f, 1.5f, 2.0f}) {
    SCOPED_TRACE(scale);
    auto st = make_state(clock, scale);
    install_state(st);
    SlotView view(clock.fn());
    const PanelRect win = panel_window_rect({0, 0, 1920, 1080}, scale);
    RecordingCanvas c;
    view.paint(c, win.width(), win.height());
    ASSERT_GE(c.fills.size(), 2u);
    const PanelRect inside = c.fills[1];
    EXPECT_GE(inside.left, 2);
    EXPECT_GE(win.width() - inside.right, 2);
    EXPECT_GE(win.height() - inside.bottom, 2);
    EXPECT_GE(inside.top, 3);
    EXPECT_EQ(win.height() - st->button_rect.bottom, win.width() - st->button_rect.right);
    clear_state_if(st);
  }
}

TEST(PanelPointer, ReleaseOverTargetsOnly) {
  FakeClock clock;
  std::atomic<int> calls{0};
  auto st = make_state(clock, 1.0f, std::make_shared<const std::function<void()>>([&] { ++calls; }));
  install_state(st);
  SlotView view(clock.fn());
  RecordingCanvas c;
  view.paint(c, 340, 96);  // button (208,60)-(328,84), close (308,8)-(332,32)
  using platform::PointerAction;
  using platform::PointerEvent;
  struct Case {
    int x, y;
    PointerEvent ev;
    bool over;
    PointerAction action;
    int calls;
  };
  const Case cases[] = {
      {208, 60, PointerEvent::Move, true, PointerAction::None, 0},
      {250, 70, PointerEvent::Release, true, PointerAction::None, 1},
      {328, 70, PointerEvent::Release, false, PointerAction::None, 1},  // right edge is outside
      {100, 70, PointerEvent::Release, false, PointerAction::None, 1},
      {320, 20, PointerEvent::Move, true, PointerAction::None, 1},
      {320, 20, PointerEvent::Release, true, PointerAction::Close, 1},
      {-5, 700, PointerEvent::Release, false, PointerAction::None, 1},
  };
  for (const auto& k : cases) {
    bool over = !k.over;
    EXPECT_EQ(view.pointer(k.x, k.y, k.ev, over), k.action) << k.x << "," << k.y;
    EXPECT_EQ(over, k.over) << k.x << "," << k.y;
    EXPECT_EQ(calls, k.calls) << k.x << "," << k.y;
  }
  clear_state_if(st);
  bool over = true;
  EXPECT_EQ(view.pointer(250, 70, PointerEvent::Release, over), PointerAction::None);
  EXPECT_FALSE(over);
  EXPECT_EQ(calls, 1);
}

class FakeWindow : public platform::PanelWindow {
 public:
  std::function<void()> during_run;
  std::uintptr_t handle() const override { return 77; }
  void run(std::chrono::milliseconds) override {
    if (during_run) during_run();
  }
};

TEST(PanelThread, StoresTheHandleWhileRunningAndClearsOnlyItsOwnState) {
  FakeClock clock;
  auto handle = PanelHandle::create();
  std::uintptr_t seen = 0;
  std::shared_ptr<PanelState> newer;
  PanelRect placed;
  PanelEnvironment env{clock.fn(), [] { return 2.0f; }, [] { return std::optional<PanelRect>({0, 0, 1000, 800}); },
                       [&](const PanelRect& r, const std::string&, platform::PanelView&) {
                         placed = r;
                         auto w = std::make_unique<FakeWindow>();
                         w->during_run = [&] {
                           seen = handle.window();
                           EXPECT_EQ(current_state_for_tests()->line, "Eve is connected to this computer");
                           newer = make_state(clock, 1.0f);
                           install_state(newer);  // a later panel took the slot
                         };
                         return w;
                       }};
  run_panel(panel_texts("en", "Eve\u202E"), nullptr, handle.share(), env);
  EXPECT_EQ(seen, 77u);
  EXPECT_EQ(handle.window(), 0u);
  EXPECT_EQ(placed, (PanelRect{1000 - 680 - 24, 800 - 192 - 24, 1000 - 24, 800 - 24}));
  EXPECT_EQ(current_state_for_tests(), newer);
  clear_state_if(newer);
  EXPECT_EQ(current_state_for_tests(), nullptr);
}

TEST(PanelThread, ReleasedBeforeTheWindowExistsShowsNothing) {
  // The session ended while the panel thread was still making its window: the close went to no window,
  // so the thread must not wait on one that nobody will close.
  FakeClock clock;
  auto handle = PanelHandle::create();
  auto thread_ref = handle.share();
  bool created = false, ran = false;
  PanelEnvironment env{clock.fn(), [] { return 1.0f; }, [] { return std::optional<PanelRect>({0, 0, 800, 600}); },
                       [&](const PanelRect&, const std::string&, platform::PanelView&) {
                         created = true;
                         handle.release();
                         auto w = std::make_unique<FakeWindow>();
                         w->during_run = [&] { ran = true; };
                         return w;
                       }};
  run_panel(panel_texts("en", "Eve"), nullptr, std::move(thread_ref), env);
  EXPECT_TRUE(created);
  EXPECT_FALSE(ran);
  EXPECT_EQ(current_state_for_tests(), nullptr);
}

TEST(PanelThread, WindowThatCannotBeCreatedIsLogged) {
  FakeClock clock;
  std::vector<std::string> lines;
  log::set_sink_for_tests([&](log::Level level, std::string_view target, std::string_view msg) {
    if (level == log::Level::Warn) lines.push_back(std::string(target) + "|" + std::string(msg));
  });
  auto handle = PanelHandle::create();
  for (bool has_display : {true, false}) {
    PanelEnvironment env{clock.fn(), [] { return 1.0f; },
                         [&]() -> std::optional<PanelRect> {
                           if (!has_display) return std::nullopt;
                           return PanelRect{0, 0, 800, 600};
                         },
                         [](const PanelRect&, const std::string&, platform::PanelView&) {
                           return std::unique_ptr<platform::PanelWindow>();
                         }};
    run_panel(panel_texts("tr", ""), nullptr, handle.share(), env);
  }
  log::set_sink_for_tests(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>(2, "zelk_host::panel|bağlantı paneli açılamadı"));
  EXPECT_EQ(handle.window(), 0u);
  EXPECT_EQ(current_state_for_tests(), nullptr);
  handle.release();  // an empty cell posts nothing
  EXPECT_FALSE(handle);
}

}  // namespace
}  // namespace zelk::panel
