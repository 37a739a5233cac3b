#include "panel/view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "zelk/text.hpp"

namespace zelk::panel {

namespace {
constexpr platform::PanelColour kBlue{0x2D, 0x6B, 0xF0};
constexpr platform::PanelColour kDarkBlue{0x0C, 0x1A, 0x30};
constexpr platform::PanelColour kGreen{0x17, 0xA3, 0x6B};
constexpr platform::PanelColour kWhite{0xFF, 0xFF, 0xFF};
constexpr platform::PanelColour kCloseGrey{0x9F, 0xB0, 0xCC};
constexpr platform::PanelColour kLineGrey{0xD5, 0xDC, 0xEB};
constexpr platform::PanelColour kRed{0xD9, 0x43, 0x4F};

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kCloseGlyph = "\u2715";

std::mutex g_slot_mutex;
std::shared_ptr<PanelState> g_slot;  // guarded by g_slot_mutex

bool inside(const PanelRect& r, int x, int y) {
  return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}
}  // namespace

std::int32_t px(float n, float scale) { return static_cast<std::int32_t>(n * scale); }

float scale_from_dpi(std::optional<double> dpi) {
  // Beyond ten times the usual density the arithmetic on window sizes stops making sense.
  if (!dpi || !std::isfinite(*dpi) || *dpi <= 0 || *dpi > 960) return 1.0f;
  return static_cast<float>(*dpi / 96.0);
}

std::string format_elapsed(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[48];
  const long long s = seconds % 60, m = seconds / 60 % 60, h = seconds / 3600;
  if (seconds < 3600)
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(seconds / 60), s);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
  return buf;
}

std::string clean_display_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = text::next_char(text, i);
    if (!text::is_hidden_char(c)) text::append_utf8(out, c);
  }
  return out;
}

PanelTexts panel_texts(std::string_view language, std::string_view viewer_name) {
  // A name that is not UTF-8 cannot be trimmed safely; clean_display_text turns its bad bytes into
  // U+FFFD first.
  const std::string valid = text::valid_utf8(viewer_name) ? std::string(viewer_name)
                                                          : clean_display_text(viewer_name);
  std::string name(text::trim(valid));
  PanelTexts t;
  t.title = "zelk Remote";
  if (language == "en") {
    if (name.empty()) name = "A remote device";
    t.line = name + " is connected to this computer";
    t.button = "Disconnect";
  } else if (language == "de") {
    if (name.empty()) name = "Ein entferntes Gerät";
    t.line = name + " ist mit diesem Computer verbunden";
    t.button = "Trennen";
  } else {
    if (name.empty()) name = "Uzak bir cihaz";
    t.line = name + " bu bilgisayara bağlı";
    t.button = "Bağlantıyı kes";
  }
  return t;
}

PanelRect panel_window_rect(const PanelRect& work, float scale) {
  // Tall enough that the button stands as far from the bottom edge as from the right one.
  const std::int32_t w = px(340, scale), h = px(96, scale), margin = px(12, scale);
  const std::int32_t left = work.right - w - margin, top = work.bottom - h - margin;
  return {left, top, left + w, top + h};
}

PanelRect work_area_on_monitor(const PanelRect& monitor, const std::optional<PanelRect>& area) {
  if (!area) return monitor;
  const PanelRect cut{std::max(monitor.left, area->left), std::max(monitor.top, area->top),
                      std::min(monitor.right, area->right), std::min(monitor.bottom, area->bottom)};
  if (cut.left >= cut.right || cut.top >= cut.bottom) return monitor;
  return cut;
}

std::string fit_with_ellipsis(platform::PanelCanvas& canvas, const platform::PanelFont& font,
                              std::string_view text, int max_width) {
  if (canvas.text_width(font, text) <= max_width) return std::string(text);
  // Character boundaries; the widest prefix that fits with the ellipsis is found by bisection, since
  // widths only grow with more characters.
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < text.size();) {
    text::next_char(text, i);
    ends.push_back(i);
  }
  std::size_t lo = 0, hi = ends.size();  // characters kept: lo fits (0 always counts as fitting)
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    std::string candidate(text.substr(0, ends[mid - 1]));
    candidate += kEllipsis;
    if (canvas.text_width(font, candidate) <= max_width)
      lo = mid;
    else
      hi = mid - 1;
  }
  std::string out(text.substr(0, lo ? ends[lo - 1] : 0));
  out += kEllipsis;
  return out;
}

void install_state(std::shared_ptr<PanelState> state) {
  std::shared_ptr<PanelState> old;
  {
    std::lock_guard lock(g_slot_mutex);
    old = std::exchange(g_slot, std::move(state));
  }
}

void clear_state_if(const std::shared_ptr<PanelState>& own) {
  std::shared_ptr<PanelState> old;
  {
    std::lock_guard lock(g_slot_mutex);
    if (g_slot == own) old = std::exchange(g_slot, nullptr);
  }
}

std::shared_ptr<PanelState> current_state_for_tests() {
  std::lock_guard lock(g_slot_mutex);
  return g_slot;
}

void SlotView::paint(platform::PanelCanvas& canvas, int W, int H) {
  std::lock_guard lock(g_slot_mutex);
  if (!g_slot) return;
  PanelState& st = *g_slot;
  const float s = st.scale;
  auto p = [s](float n) { return px(n, s); };

  // A band on top and a line along the other edges. The line is two pixels at least: the viewer sees
  // this screen scaled down and through 4:2:0 video, where a one-pixel line on the right and bottom
  // edges blurs into the dark inside.
  const std::int32_t edge = std::max<std::int32_t>(2, p(2));
  canvas.fill_rect({0, 0, W, H}, kBlue);
  canvas.fill_rect({edge, p(3), W - edge, H - edge}, kDarkBlue);

  const platform::PanelFont font_a{13 * s, 600}, font_b{12 * s, 400}, font_c{11.5f * s, 600};

  canvas.fill_ellipse({p(14), p(17), p(24), p(27)}, kGreen);

  const auto now = clock_();
  const auto elapsed =
      now < st.started ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - st.started).count();
  const std::string header = st.title + "  \u00B7  " + format_elapsed(elapsed);
  const PanelRect header_box{p(32), p(10), W - p(36), p(34)};
  canvas.draw_text(font_a, kWhite, header_box, fit_with_ellipsis(canvas, font_a, header, header_box.width()),
                   false);

  st.close_rect = {W - p(32), p(8), W - p(8), p(32)};
  canvas.draw_text(font_a, kCloseGrey, st.close_rect, kCloseGlyph, true);

  const PanelRect line_box{p(14), p(38), W - p(14), p(56)};
  canvas.draw_text(font_b, kLineGrey, line_box, fit_with_ellipsis(canvas, font_b, st.line, line_box.width()),
                   false);

  st.button_rect = {W - p(132), p(60), W - p(12), p(84)};
  canvas.fill_round_rect(st.button_rect, p(8), kRed);
  canvas.draw_text(font_c, kWhite, st.button_rect, st.button, true);
}

platform::PointerAction SlotView::pointer(int x, int y, platform::PointerEvent ev, bool& over_target) {
  bool on_button = false, on_close = false;
  DisconnectCallback callback;
  {
    std::lock_guard lock(g_slot_mutex);
    if (g_slot) {
      on_button = inside(g_slot->button_rect, x, y);
      on_close = inside(g_slot->close_rect, x, y);
      callback = g_slot->on_disconnect;
    }
  }
  over_target = on_button || on_close;
  if (ev != platform::PointerEvent::Release) return platform::PointerAction::None;
  // Called without the slot's lock, so the session's callback may take its own locks.
  if (on_button && callback && *callback) (*callback)();
  if (!on_button && on_close) return platform::PointerAction::Close;
  return platform::PointerAction::None;
}

void run_panel(PanelTexts texts, DisconnectCallback on_disconnect, PanelHandle handle,
               const PanelEnvironment& env) {
  auto state = std::make_shared<PanelState>();
  state->scale = env.scale();
  state->title = clean_display_text(texts.title);
  state->line = clean_display_text(texts.line);
  state->button = clean_display_text(texts.button);
  state->started = env.clock();
  state->on_disconnect = std::move(on_disconnect);
  const float scale = state->scale;
  install_state(state);

  SlotView view(env.clock);
  std::unique_ptr<platform::PanelWindow> window;
  if (auto work = env.work_area())
    window = env.create_window(panel_window_rect(*work, scale), "zelk Remote", view);
  if (!window) {
    ZLOG_WARN("zelk_host::panel", "bağlantı paneli açılamadı");
    clear_state_if(state);
    return;
  }
  handle.store(window->handle());
  // Released while the window was being made: the close was posted to no window.
  if (!handle.released()) window->run(std::chrono::milliseconds(1000));
  handle.store(0);
  window.reset();
  clear_state_if(state);
}

}  // namespace zelk::panel
