#pragma once
// The session panel: a small window in the bottom-right corner of the primary monitor's work area that
// tells the local user who is connected and for how long, with a button that ends the session and a ✕
// that only hides the panel.
//
// The session engine, once the viewer is authenticated:
//   auto texts = panel::panel_texts(config.language, viewer_name);
//   auto handle = panel::PanelHandle::create();
//   panel::start_panel_thread(std::move(texts), on_disconnect, handle.share());  // false: no panel
//   ... at teardown (and when a newer panel replaces it): handle.release();
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zelk/thread.hpp"

namespace zelk::panel {

// Called on the panel thread, any number of times, when the local user presses the button; must
// return at once.
using DisconnectCallback = std::shared_ptr<const std::function<void()>>;

struct PanelTexts {
  std::string title;
  std::string line;
  std::string button;
  bool operator==(const PanelTexts&) const = default;
};

// The texts for the configuration's `language` ("en", "de", anything else Turkish; compared exactly)
// and the viewer's name, trimmed, or the language's default name when nothing is left.
PanelTexts panel_texts(std::string_view language, std::string_view viewer_name);

// The session's hold on the panel window: a shared cell with the window's handle, 0 while no window
// exists. The session keeps one reference and gives the panel thread another (share()).
class PanelHandle {
 public:
  PanelHandle() = default;
  static PanelHandle create();
  PanelHandle share() const;

  // 0 when there is no window (not yet created, or already closed), or this reference was released.
  std::uintptr_t window() const;
  // Panel thread only.
  void store(std::uintptr_t window) const;
  // True once a reference has been released; the panel thread then does not show a window it has just
  // created, as no close would reach it.
  bool released() const;

  // Asks an open window to close (any thread; a window already gone is ignored), then drops this
  // reference. With an empty cell it posts nothing.
  void release();

  explicit operator bool() const { return cell_ != nullptr; }

 private:
  struct Cell {
    std::atomic<std::uintptr_t> window{0};
    std::atomic<bool> released{false};
  };
  std::shared_ptr<Cell> cell_;
};

// Body of the thread "zelk-panel": shows the panel until its window is closed. When the window cannot
// be created it logs the warning "bağlantı paneli açılamadı" and returns.
void run_panel_thread(std::string title, std::string line, std::string button,
                      DisconnectCallback on_disconnect, PanelHandle handle);

// Starts run_panel_thread on a thread named "zelk-panel", handed to `keep` (without one it is
// detached); false when the thread cannot start.
bool start_panel_thread(PanelTexts texts, DisconnectCallback on_disconnect, PanelHandle handle,
                        const KeepWorker& keep = {});

}  // namespace zelk::panel
