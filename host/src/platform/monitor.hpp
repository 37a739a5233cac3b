#pragma once
// One monitor of the host as the capture lists it. `index` is the position in the final list order
// (primary first, then by left, then by top); width and height are right-left and bottom-top.
#include <cstdint>
#include <string>

namespace zelk::platform {


struct MonitorInfo {
  std::uint64_t index = 0;
  std::string name;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool primary = false;

  bool operator==(const MonitorInfo&) const = default;
};

}  // namespace zelk::platform
