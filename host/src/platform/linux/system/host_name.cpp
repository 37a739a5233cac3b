#include "platform/host_name.hpp"

#include <unistd.h>

#include <climits>

namespace zelk::platform {

std::optional<std::string> system_host_name() {
  // Zero-filled with a spare byte: the text ends even when a name fills the whole buffer.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace zelk::platform
