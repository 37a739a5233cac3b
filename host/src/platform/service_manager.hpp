#pragma once
// The system's service manager, as far as the host asks it about its own service.
#include <memory>
#include <string>

#include "zelk/error.hpp"

namespace zelk::platform {

enum class ServiceState { NotInstalled, Stopped, StartPending, Running, StopPending, Other };

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // An error when the manager cannot be reached or asked.
  virtual Result<ServiceState> query(const std::string& service) = 0;
  // Start and stop ask without waiting; callers poll `query`.
  virtual Status start(const std::string& service) = 0;
  virtual Status stop(const std::string& service) { return Error("not supported: stop " + service); }
  // Asks for a stop and a start without waiting: the manager, not the caller, carries it through, so it
  // survives the end of the service's own processes.
  virtual Status restart(const std::string& service) { return Error("not supported: restart " + service); }
  // Reads unit files again after they were written or removed.
  virtual Status reload() { return {}; }
  // Whether the service starts with the system.
  virtual Status enable(const std::string& service) { return Error("not supported: enable " + service); }
  virtual Status disable(const std::string& service) { return Error("not supported: disable " + service); }
};

// systemd through `systemctl` (unit "<service>.service"). Test builds honour ZELK_TEST_SYSTEMCTL, a
// stand-in program with the same command line.
std::unique_ptr<ServiceManager> make_system_service_manager();

}  // namespace zelk::platform
