#pragma once
// The panel's look and behaviour, apart from any window system: texts, elapsed time, geometry at a
// given scale, painting through a canvas and the pointer's hit test. Lengths below are pixels at 96 DPI
// that px() scales; the window layer only draws what paint_panel asks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "panel/panel.hpp"
#include "platform/panel.hpp"

namespace zelk::panel {

using platform::PanelRect;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// n at 96 DPI scaled, truncated towards zero.
std::int32_t px(float n, float scale);

// DPI divided by 96; nothing usable (absent, not a number, not positive, absurdly large) gives 1.
float scale_from_dpi(std::optional<double> dpi);

// Minutes:seconds below an hour ("07:05"), hours:minutes:seconds from then on ("1:02:03").
std::string format_elapsed(std::int64_t seconds);

// Text as the panel draws it: control characters and bidirectional formatting (embeddings, overrides,
// isolates, marks) removed, so a viewer's name cannot reorder or hide the rest of the line.
std::string clean_display_text(std::string_view text);

// The window: 340 × 96 with a margin of 12 from the work area's right and bottom edges.
PanelRect panel_window_rect(const PanelRect& work_area, float scale);

// The work area inside the primary monitor: the desktop's work area cut to the monitor, or the whole
// monitor when they do not meet.
PanelRect work_area_on_monitor(const PanelRect& monitor, const std::optional<PanelRect>& desktop_area);

// The longest start of `text` that fits `max_width` with "…" after it, or text itself when it fits.
std::string fit_with_ellipsis(platform::PanelCanvas& canvas, const platform::PanelFont& font,
                              std::string_view text, int max_width);

// The panel's shared state; one per process in a global slot (below).
struct PanelState {
  std::string title;
  std::string line;
  std::string button;
  std::chrono::steady_clock::time_point started;
  DisconnectCallback on_disconnect;
  PanelRect button_rect;  // as last painted, all 0 before
  PanelRect close_rect;
  float scale = 1;
};

// The global slot. A newly started panel replaces what it holds; a panel clears it on its way out only
// while it still holds that panel's own state, so a newer panel keeps working.
void install_state(std::shared_ptr<PanelState> state);
void clear_state_if(const std::shared_ptr<PanelState>& own);
std::shared_ptr<PanelState> current_state_for_tests();

// Paints from the slot and answers the pointer; on the panel thread.
class SlotView final : public platform::PanelView {
 public:
  explicit SlotView(Clock clock) : clock_(std::move(clock)) {}
  void paint(platform::PanelCanvas& canvas, int width, int height) override;
  platform::PointerAction pointer(int x, int y, platform::PointerEvent ev, bool& over_target) override;

 private:
  Clock clock_;
};

// run_panel_thread with the outside world injected.
struct PanelEnvironment {
  Clock clock;
  std::function<float()> scale;
  std::function<std::optional<PanelRect>()> work_area;
  std::function<std::unique_ptr<platform::PanelWindow>(const PanelRect&, const std::string&,
                                                       platform::PanelView&)>
      create_window;
};
PanelEnvironment system_panel_environment();
void run_panel(PanelTexts texts, DisconnectCallback on_disconnect, PanelHandle handle,
               const PanelEnvironment& env);

}  // namespace zelk::panel
