#include "capture/capture.hpp"

#include <algorithm>

#include "zelk/cat.hpp"

namespace zelk::capture {

Capturer::Capturer(CaptureState state, std::unique_ptr<platform::ScreenGrabber> grabber)
    : CaptureState(std::move(state)), grabber_(std::move(grabber)) {}

Result<FrameChange> Capturer::next_frame(std::uint32_t wait_ms) { return grabber_->next_frame(wait_ms, *this); }

void Capturer::compose(std::vector<std::uint8_t>& composed) const {
  composed.assign(frame.begin(), frame.end());
  if (pointer_visible && !pointer_shape.empty())
    draw_pointer(composed, staging_width, staging_height, pointer_shape, pointer_shape_info, pointer_position);
}

std::vector<MonitorInfo> sort_outputs(const std::vector<platform::OutputDesc>& outputs) {
  std::vector<MonitorInfo> list;
  list.reserve(outputs.size());
  for (const auto& o : outputs)
    list.push_back({0, o.name, o.left, o.top, o.width, o.height, o.left == 0 && o.top == 0});
  std::stable_sort(list.begin(), list.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.left != b.left) return a.left < b.left;
    return a.top < b.top;
  });
  for (std::size_t i = 0; i < list.size(); ++i) list[i].index = i;
  return list;
}

Result<std::vector<MonitorInfo>> enumerate_outputs() {
  auto outputs = platform::enumerate_outputs();
  if (!outputs) return std::move(outputs).error();
  return sort_outputs(*outputs);
}

std::vector<MonitorInfo> list_monitors() {
  auto list = enumerate_outputs();
  return list ? std::move(list).value() : std::vector<MonitorInfo>{};
}

Result<Capturer> open_output(std::uint64_t index) {
  auto list = enumerate_outputs();
  if (!list) return std::move(list).error();
  if (list->empty()) return Error("monitör bulunamadı");
  if (index >= list->size()) return Error(cat("monitör ", index, " yok"));
  const MonitorInfo& m = (*list)[index];
  auto grabber = platform::open_grabber(m);
  if (!grabber) return std::move(grabber).error();
  CaptureState state;
  state.monitor = m;
  state.staging_width = static_cast<std::uint32_t>(std::max(m.width, 0));
  state.staging_height = static_cast<std::uint32_t>(std::max(m.height, 0));
  state.frame.assign(std::size_t{state.staging_width} * state.staging_height * 4, 0);
  return Capturer(std::move(state), std::move(grabber).value());
}

}  // namespace zelk::capture
