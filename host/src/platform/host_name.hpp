#pragma once
// The name the operating system gives this computer.
#include <optional>
#include <string>

namespace zelk::platform {

// The system's host name as it reports it (gethostname); nothing when it cannot be read.
std::optional<std::string> system_host_name();

}  // namespace zelk::platform
