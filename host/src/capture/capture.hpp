#pragma once
// The monitor list and the open capture of one monitor.
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/frame.hpp"
#include "capture/monitor.hpp"
#include "platform/capture.hpp"
#include "zelk/error.hpp"

namespace zelk::capture {

// Owned by the thread that opened it (the video thread); never shared.
class Capturer : public CaptureState {
 public:
  Capturer(CaptureState state, std::unique_ptr<platform::ScreenGrabber> grabber);
  Capturer(Capturer&&) noexcept = default;
  Capturer& operator=(Capturer&&) noexcept = default;

  // One capture round, waiting at most `wait_ms`.
  Result<FrameChange> next_frame(std::uint32_t wait_ms);
  // Copies `frame` into `composed` (keeping its capacity) and draws the pointer into it.
  void compose(std::vector<std::uint8_t>& composed) const;

 private:
  std::unique_ptr<platform::ScreenGrabber> grabber_;
};

// Primary monitors (origin at 0,0) first, then by left, then by top; equal ones keep their order.
std::vector<MonitorInfo> sort_outputs(const std::vector<platform::OutputDesc>& outputs);

Result<std::vector<MonitorInfo>> enumerate_outputs();
// The monitors in that order, enumerated anew; an empty list when enumeration fails. Any thread.
std::vector<MonitorInfo> list_monitors();
// Opens the capture of monitor `index` (no fallback to another monitor).
Result<Capturer> open_output(std::uint64_t index);

}  // namespace zelk::capture
