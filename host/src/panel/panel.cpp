#include "panel/panel.hpp"

#include <system_error>
#include <thread>

#include "panel/view.hpp"
#include "platform/panel.hpp"
#include "zelk/thread.hpp"

namespace zelk::panel {

PanelHandle PanelHandle::create() {
  PanelHandle h;
  h.cell_ = std::make_shared<Cell>();
  return h;
}

PanelHandle PanelHandle::share() const {
  PanelHandle h;
  h.cell_ = cell_;
  return h;
}

std::uintptr_t PanelHandle::window() const { return cell_ ? cell_->window.load() : 0; }

void PanelHandle::store(std::uintptr_t window) const {
  if (cell_) cell_->window.exchange(window);
}

bool PanelHandle::released() const { return cell_ && cell_->released.load(); }

void PanelHandle::release() {
  if (!cell_) return;
  // Marked before the window is looked at: a window stored after this look sees the mark instead.
  cell_->released.store(true);
  if (const auto w = cell_->window.load()) platform::post_panel_close(w);
  cell_.reset();
}

PanelEnvironment system_panel_environment() {
  PanelEnvironment env;
  env.clock = [] { return std::chrono::steady_clock::now(); };
  env.scale = [] { return scale_from_dpi(platform::panel_display_dpi()); };
  env.work_area = []() -> std::optional<PanelRect> {
    auto screen = platform::panel_screen();
    if (!screen) return std::nullopt;
    return work_area_on_monitor(screen->primary_monitor, screen->work_area);
  };
  env.create_window = [](const PanelRect& r, const std::string& title, platform::PanelView& view) {
    return platform::create_panel_window(r, title, view);
  };
  return env;
}

void run_panel_thread(std::string title, std::string line, std::string button,
                      DisconnectCallback on_disconnect, PanelHandle handle) {
  run_panel({std::move(title), std::move(line), std::move(button)}, std::move(on_disconnect),
            std::move(handle), system_panel_environment());
}

bool start_panel_thread(PanelTexts texts, DisconnectCallback on_disconnect, PanelHandle handle,
                        const KeepWorker& keep) {
  try {
    WorkerThread worker("zelk-panel", [texts = std::move(texts), cb = std::move(on_disconnect), h = std::move(handle)]() mutable {
      run_panel_thread(std::move(texts.title), std::move(texts.line), std::move(texts.button), std::move(cb),
                       std::move(h));
    });
    if (keep) keep(std::move(worker));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace zelk::panel
