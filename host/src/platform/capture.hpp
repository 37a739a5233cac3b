#pragma once
// The screen as the operating system offers it: the outputs attached to the desktop and a grabber
// that copies one output's picture and pointer into a CaptureState.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/frame.hpp"
#include "zelk/error.hpp"

namespace zelk::platform {

// One output in the system's enumeration order, before sorting.
struct OutputDesc {
  std::string name;
  std::int32_t left = 0, top = 0, width = 0, height = 0;
};

Result<std::vector<OutputDesc>> enumerate_outputs();

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // Waits at most `wait_ms` for a new picture or pointer change and stores it in `state`. Copies a
  // picture when the output changed or none was taken yet; resizes `frame` and the staging size when
  // the output's size changed. Runs on the thread that opened the grabber.
  virtual Result<platform::FrameChange> next_frame(std::uint32_t wait_ms, platform::CaptureState& state) = 0;
};

Result<std::unique_ptr<ScreenGrabber>> open_grabber(const platform::MonitorInfo& monitor);

// Tests: replaces the system's output list (nothing restores it). A fake output is grabbed from the
// same area of the screen, so several monitors can be laid out on one virtual screen.
void set_fake_outputs_for_tests(std::optional<Result<std::vector<OutputDesc>>> outputs);

}  // namespace zelk::platform
