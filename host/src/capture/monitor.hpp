#pragma once
// The capture's name for the platform's monitor record.
#include "platform/monitor.hpp"

namespace zelk::capture {

using platform::MonitorInfo;

}  // namespace zelk::capture
