#include "service/service.hpp"

#include <mutex>
#include <thread>

#include "log/log.hpp"
#include "paths/paths.hpp"
#include "zelk/text.hpp"

namespace zelk::service {
namespace {

constexpr const char* kTarget = "zelk_host::service";

struct Deps {
  std::mutex mutex;
  std::shared_ptr<platform::ServiceManager> manager;
  std::function<void(std::chrono::milliseconds)> sleep;
};

Deps& deps() {
  static Deps d;
  return d;
}

bool starting_or_running(const Result<platform::ServiceState>& s) {
  return s && (*s == platform::ServiceState::Running || *s == platform::ServiceState::StartPending);
}

std::string lower_without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return text::ascii_lower(s);
}

}  // namespace

std::shared_ptr<platform::ServiceManager> manager() {
  auto& d = deps();
  std::lock_guard lock(d.mutex);
  if (!d.manager) d.manager = platform::make_system_service_manager();
  return d.manager;
}

void sleep_for(std::chrono::milliseconds ms) {
  std::function<void(std::chrono::milliseconds)> s;
  {
    auto& d = deps();
    std::lock_guard lock(d.mutex);
    s = d.sleep;
  }
  if (s) s(ms);
  else std::this_thread::sleep_for(ms);
}

Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::from_errno(ec.value(), "/proc/self/exe");
  return p;
}

bool is_installed() {
  auto s = manager()->query(kServiceName);
  return s && *s != platform::ServiceState::NotInstalled;
}

bool is_running() { return starting_or_running(manager()->query(kServiceName)); }

bool ensure_running() {
  auto m = manager();
  auto state = m->query(kServiceName);
  if (state && *state == platform::ServiceState::NotInstalled) return false;
  if (starting_or_running(state)) return true;
  // A status that cannot be read is no reason not to try: the start itself says whether it can be done.
  if (auto started = m->start(kServiceName); !started) {
    ZLOG_WARN(kTarget, "hizmet başlatılamadı: ", started.error().chain());
    return false;
  }
  using namespace std::chrono_literals;
  for (auto waited = 0ms;; waited += 250ms) {
    if (starting_or_running(m->query(kServiceName))) {
      ZLOG_INFO(kTarget, "durmuş hizmet yeniden başlatıldı");
      return true;
    }
    if (waited >= 10s) return false;
    sleep_for(250ms);
  }
}

bool is_installed_copy(const std::filesystem::path& executable) {
  return lower_without_trailing_slashes(executable.parent_path().string()) ==
         lower_without_trailing_slashes(paths::install_dir().string());
}

void set_manager_for_tests(std::shared_ptr<platform::ServiceManager> m) {
  auto& d = deps();
  std::lock_guard lock(d.mutex);
  d.manager = std::move(m);
}

void set_sleep_for_tests(std::function<void(std::chrono::milliseconds)> s) {
  auto& d = deps();
  std::lock_guard lock(d.mutex);
  d.sleep = std::move(s);
}

}  // namespace zelk::service
