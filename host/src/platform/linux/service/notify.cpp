#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/service_host.hpp"

namespace zelk::platform {

bool has_service_manager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket && *socket;
}

void notify_service_manager(const std::string& state) { (void)sd_notify(0, state.c_str()); }

bool store_with_service_manager(const std::string& name, int fd) {
  const std::string state = "FDSTORE=1\nFDNAME=" + name;
  return sd_pid_notify_with_fds(0, 0, state.c_str(), &fd, 1) > 0;
}

void remove_from_service_manager(const std::string& name) {
  notify_service_manager("FDSTOREREMOVE=1\nFDNAME=" + name);
}

std::vector<NamedDescriptor> descriptors_from_service_manager() {
  char** names = nullptr;
  // The variables go with the reading: nothing this process starts sees them.
  const int n = sd_listen_fds_with_names(1, &names);
  std::vector<NamedDescriptor> out;
  for (int i = 0; i < n; ++i)
    out.push_back({names && names[i] ? names[i] : "unknown", SD_LISTEN_FDS_START + i});
  if (names) {
    for (char** p = names; *p; ++p) std::free(*p);
    std::free(names);
  }
  return out;
}

}  // namespace zelk::platform
