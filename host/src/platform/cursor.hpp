#pragma once
// Where the local mouse pointer is, in desktop coordinates.
#include <optional>
#include <utility>

namespace zelk::platform {

// Nothing when the display cannot be reached. Any thread.
std::optional<std::pair<int, int>> cursor_position();

}  // namespace zelk::platform
