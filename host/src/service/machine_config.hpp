#pragma once
// The machine-wide configuration as the service and its installer read it.
#include "state/config.hpp"

namespace zelk::service {

// Only as root's own file, never through a link; defaults when there is none or another's stands there.
state::Config machine_config();

}  // namespace zelk::service
