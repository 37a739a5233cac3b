#include "platform/service_manager.hpp"

#include <cstdlib>
#include <sstream>

#include "platform/process.hpp"
#include "zelk/cat.hpp"

namespace zelk::platform {
namespace {

class Systemd final : public ServiceManager {
 public:
  explicit Systemd(std::string systemctl) : systemctl_(std::move(systemctl)) {}

  Result<ServiceState> query(const std::string& service) override {
    auto r = run_process({systemctl_, "show", unit(service), "--property=LoadState,ActiveState"});
    if (!r) return std::move(r).error();
    if (r->exit_code != 0) return Error(r->err.empty() ? "systemctl show failed" : trimmed(r->err));
    std::istringstream in(r->out);
    std::string line, load, active;
    while (std::getline(in, line)) {
      if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
      if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
    }
    if (load.empty()) return Error("systemctl gave no state");
    if (load == "not-found" || load == "masked") return ServiceState::NotInstalled;
    if (active == "active" || active == "reloading") return ServiceState::Running;
    if (active == "activating") return ServiceState::StartPending;
    if (active == "deactivating") return ServiceState::StopPending;
    if (active == "inactive" || active == "failed") return ServiceState::Stopped;
    return ServiceState::Other;
  }

  Status start(const std::string& service) override { return call({"start", "--no-block", unit(service)}); }
  Status stop(const std::string& service) override { return call({"stop", "--no-block", unit(service)}); }
  Status restart(const std::string& service) override { return call({"restart", "--no-block", unit(service)}); }
  Status reload() override { return call({"daemon-reload"}); }
  Status enable(const std::string& service) override { return call({"enable", unit(service)}); }
  Status disable(const std::string& service) override { return call({"disable", unit(service)}); }

 private:
  Status call(std::vector<std::string> args) {
    args.insert(args.begin(), systemctl_);
    auto r = run_process(args);
    if (!r) return std::move(r).error();
    if (r->exit_code != 0) return Error(r->err.empty() ? cat("systemctl ", args[1], " failed") : trimmed(r->err));
    return {};
  }
  // A bare name is the service's; a name with its type ("ZelkRemote-api.socket") is that unit.
  static std::string unit(const std::string& service) {
    return service.find('.') == std::string::npos ? service + ".service" : service;
  }
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
  }
  std::string systemctl_;
};

}  // namespace

std::unique_ptr<ServiceManager> make_system_service_manager() {
  std::string path = "/usr/bin/systemctl";
#ifdef ZELK_TEST_HOOKS
  if (const char* fake = std::getenv("ZELK_TEST_SYSTEMCTL"); fake && *fake) path = fake;
#endif
  return std::make_unique<Systemd>(path);
}

}  // namespace zelk::platform
