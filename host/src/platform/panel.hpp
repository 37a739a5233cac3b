#pragma once
// The session panel's window on the local screen: a small always-on-top window that never takes the
// focus, drawn by the panel's own code through PanelCanvas.
//
// Threads: create_panel_window and PanelWindow::run belong to the panel thread, which owns the window;
// post_panel_close may be called from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::platform {

struct PanelRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool operator==(const PanelRect&) const = default;
};

struct PanelColour {
  std::uint8_t r = 0, g = 0, b = 0;
};

// A font by its character height in device pixels and its weight on the 100-900 scale.
struct PanelFont {
  float pixel_size = 12;
  int weight = 400;
};

// Drawing on the window's back buffer; coordinates are client pixels.
class PanelCanvas {
 public:
  virtual ~PanelCanvas() = default;
  virtual void fill_rect(const PanelRect& r, PanelColour c) = 0;
  virtual void fill_ellipse(const PanelRect& box, PanelColour c) = 0;
  virtual void fill_round_rect(const PanelRect& r, int corner_diameter, PanelColour c) = 0;
  // Advance width of one line of UTF-8 text.
  virtual int text_width(const PanelFont& f, std::string_view text) = 0;
  // One line, vertically centred in `box`; horizontally at its left edge or centred. No clipping of
  // its own: callers fit the text first.
  virtual void draw_text(const PanelFont& f, PanelColour c, const PanelRect& box, std::string_view text,
                         bool centre) = 0;
};

enum class PointerEvent { Move, Release };
enum class PointerAction { None, Close };

// What the window asks of the panel's logic, always on the panel thread.
class PanelView {
 public:
  virtual ~PanelView() = default;
  virtual void paint(PanelCanvas& canvas, int width, int height) = 0;
  // `over_target` set true turns the pointer into a hand.
  virtual PointerAction pointer(int x, int y, PointerEvent ev, bool& over_target) = 0;
};

class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  // Identifies the window to post_panel_close; never 0.
  virtual std::uintptr_t handle() const = 0;
  // Shows the window without activating it and runs its event loop, repainting every `tick`, until
  // the window is closed (post_panel_close, or the view answering Close). The window is gone on return.
  virtual void run(std::chrono::milliseconds tick) = 0;
};

// The DPI that the desktop's font settings give the local screen; nothing when unset or unreadable.
std::optional<double> panel_display_dpi();

struct PanelScreen {
  PanelRect primary_monitor;
  std::optional<PanelRect> work_area;  // the desktop's work area, when the window manager publishes one
};
// Nothing when the display cannot be reached.
std::optional<PanelScreen> panel_screen();
// Nothing when the window cannot be created.
std::unique_ptr<PanelWindow> create_panel_window(const PanelRect& rect, const std::string& title,
                                                 PanelView& view);
// Asks the window to close; a window that is already gone is ignored.
void post_panel_close(std::uintptr_t handle);

}  // namespace zelk::platform
