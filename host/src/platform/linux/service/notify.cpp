#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "platform/service_host.hpp"

namespace zelk::platform {

bool has_service_manager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket && *socket;
}

void notify_service_manager(const std::string& state) { (void)sd_notify(0, state.c_str()); }

}  // namespace zelk::platform
