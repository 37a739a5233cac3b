#pragma once
// What `ethtool <if>` says about waking an adapter by magic packet, read the same way by the host agent
// (when it prepares its adapters) and by the desktop app (when it tells whether this computer can be woken).
#include <string_view>

namespace zelk::wol {

struct WakeModes {
  bool magic_supported = false;  // "Supports Wake-on:" lists g
  bool magic_enabled = false;    // "Wake-on:" lists g
};

// Reads the two wake lines of ethtool's report; anything else in it is ignored, and a report without
// them (a driver that cannot wake, a virtual link) gives neither mode.
WakeModes parse_ethtool_wake_modes(std::string_view ethtool_output);

}  // namespace zelk::wol
