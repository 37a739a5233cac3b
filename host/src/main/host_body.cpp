#include "main/host_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <mutex>
#include <algorithm>
#include <stop_token>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/server.hpp"
#include "conn/listener.hpp"
#include "conn/refuser.hpp"
#include "direct/server.hpp"
#include "log/log.hpp"
#include "main/services.hpp"
#include "paths/paths.hpp"
#include "paths/user_files.hpp"
#include "service/agent_channel.hpp"
#include "service/service.hpp"
#include "state/state.hpp"
#include "zelk/cat.hpp"
#include "zelk/json.hpp"
#include "zelk/rtc/runtime.hpp"

namespace zelk::host {
namespace {

constexpr const char* kTarget = "zelk_host";
constexpr const char* kPanelFile = "panel.json";
// An agent's wait for the service's answer to a new direct-mode port, inside the grace the service gives
// an ending agent (3 s), in which the service still answers.
constexpr auto kRequestLimit = std::chrono::milliseconds(2000);

struct Listeners {
  conn::Listener api;
  // Held whether direct mode is on or off; served only when it is on.
  std::optional<conn::Listener> direct;
  // The local API's port on [::1], held and never served, so that nobody listens there where the app
  // might look. Under the service the service holds it.
  conn::Listener api6;
};

// Copies of the listeners this host holds: the ones it turns callers away on, and a user-mode host's
// port taken for a new setting.
struct HeldCopies {
  std::mutex mu;
  conn::Listener api6;
  api::DirectPorts direct;
  // An agent's own channel to its service, set at the start and kept to the end: an agent asks the
  // service for a new port, which the service binds and holds itself.
  Descriptor channel;
  // What this host holds and nobody serves turns its callers away: the direct listener while direct
  // mode is off, a new port until the next start, the local API's [::1] port.
  bool direct_served = false;
  std::unique_ptr<conn::Refuser> refuser;
};

bool same_socket(int a, int b) {
  struct stat sa{}, sb{};
  return a >= 0 && b >= 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// With `held.mu` held.
void refuse_unserved(HeldCopies& held) {
  if (!held.refuser) return;
  std::vector<int> fds;
  if (held.api6) fds.push_back(held.api6.fd());
  const int served = held.direct.served();
  if (served >= 0 && !held.direct_served) fds.push_back(served);
  if (const int latest = held.direct.latest(); latest >= 0 && !same_socket(latest, served)) fds.push_back(latest);
  held.refuser->refuse_on(fds);
}

HeldCopies& held_copies() {
  static HeldCopies held;
  return held;
}

// A port this high is refused to a user (EPERM) only by a guard of the kernel's, which holds the service's
// ports also while the service is stopped, and stays in force where an installation was removed only in
// part (the unit gone, the guard left): a user-mode host cannot run then. The uninstaller removes it.
std::optional<std::string> held_for_service(const Error& bind_error) {
  if (bind_error.os_error() != EPERM) return std::nullopt;
  std::filesystem::path exe = paths::install_dir() / "zelk-host";
  std::error_code ec;
  if (!service::is_installed()) {
    if (auto own = service::own_executable(); own && !std::filesystem::exists(exe, ec)) exe = *own;
    return cat("bu port hizmetin çekirdekteki korumasına ayrılmış ve hizmet kurulu değil: korumayı kaldırın (sudo \"",
               exe.string(), "\" --uninstall-service)");
  }
  return cat("bu port kurulu hizmete ayrılmış ve hizmet çalışmıyor: hizmeti başlatın (sudo systemctl start ",
             service::kServiceName, ") ya da kaldırın (sudo \"", exe.string(), "\" --uninstall-service)");
}

// Under the service the ports are held by the service, which hands each agent the listeners it holds,
// so nobody can take them between two agents; each is checked here before it is used. Anything not
// handed on (or refused) is bound here. The local API's port that cannot be bound ends the process
// (exit code 3) before anything names this host to the desktop app.
Listeners open_listeners(const state::Config& config, bool service_mode) {
  std::optional<std::string> inherited;
  if (const char* v = service_mode ? std::getenv(conn::kInheritedListeners) : nullptr) inherited = v;
  // Read once; nothing this process starts is to see it.
  ::unsetenv(conn::kInheritedListeners);
  auto take = [&](std::string_view name, const std::string& address,
                  std::uint16_t port) -> std::optional<conn::Listener> {
    auto got = conn::take_inherited_listener(inherited ? inherited->c_str() : nullptr, name, address, port);
    if (!got) return std::nullopt;
    if (!*got) {
      ZLOG_WARN(kTarget, "hizmetin verdiği dinleyici kullanılmadı: ", got->error().chain());
      return std::nullopt;
    }
    return std::move(**got);
  };
  Listeners l;
  auto api = take("api", conn::kLoopback, config.api_port);
  l.api = api ? std::move(*api) : api::listen_or_exit(config.api_port, service_mode ? nullptr : held_for_service);
  l.direct = take("direct", conn::kAnyAddress, config.direct_port);
  if (!l.direct) l.direct = direct::listen(config, conn::kAnyAddress);
  if (!service_mode) {
    if (auto held = conn::listen_tcp(conn::kLoopback6, config.api_port)) l.api6 = std::move(*held);
    else ZLOG_DEBUG(kTarget, "yerel API portu IPv6'da tutulamadı: ", held.error().chain());
  }
  return l;
}

}  // namespace

Status claim_direct_port(std::uint16_t port) {
  HeldCopies& held = held_copies();
  int channel = -1;
  {
    std::lock_guard lock(held.mu);
    // A user-mode host holds the port itself from now on, until it ends.
    if (!held.channel) {
      Status claimed = held.direct.claim(port);
      if (claimed) refuse_unserved(held);
      return claimed;
    }
    channel = held.channel.fd();
  }
  // An agent asks its service, which binds the port and holds it from now on; the agent's own channel
  // is kept to the end, and the API's changes of the port come one at a time.
  Status s = service::request_direct_port(channel, port, kRequestLimit);
  if (!s) ZLOG_WARN(kTarget, "doğrudan bağlantı portu hizmetten alınamadı: ", s.error().chain());
  return s;
}

void stop_listener_threads() {
  HeldCopies& held = held_copies();
  std::unique_ptr<conn::Refuser> refuser;
  {
    std::lock_guard lock(held.mu);
    refuser = std::move(held.refuser);
  }
  refuser.reset();
}

Status remove_panel_file(const std::filesystem::path& folder) {
  std::error_code ec;
  return paths::remove_file(std::filesystem::absolute(folder, ec), kPanelFile);
}

Status write_panel_file(const std::filesystem::path& folder, std::uint16_t api_port, const std::string& api_token) {
  // Compact, keys in this order: the desktop app reads the file as it is.
  const std::string text = cat("{\"api_port\":", api_port, ",\"api_token\":", json::dump(Json(api_token)),
                               ",\"service\":true}");
  std::error_code ec;
  auto dir = paths::open_folder(std::filesystem::absolute(folder, ec), true);
  if (!dir) return std::move(dir).error();
  return paths::write_file_at(*dir, kPanelFile, text);
}

boost::asio::awaitable<void> run_host(rt::Runtime& runtime, state::Config config, std::filesystem::path config_dir,
                                      std::optional<std::string> panel_dir, bool service_mode) {
  // systemd and terminals end a host with SIGTERM as often as with Ctrl+C: both are an orderly end.
  // Installed first, so a signal that comes while the servers start is not lost.
  boost::asio::signal_set signals(runtime.executor());
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);

  Listeners listeners = open_listeners(config, service_mode);
  {
    HeldCopies& held = held_copies();
    std::lock_guard lock(held.mu);
    held.api6 = conn::copy_of(listeners.api6.fd());
    held.direct.serving(listeners.direct ? listeners.direct->fd() : -1);
    if (service_mode) held.channel = service::inherited_agent_channel();
    held.direct_served = config.direct_enabled;
    held.refuser = std::make_unique<conn::Refuser>();
    refuse_unserved(held);
  }
  // Direct mode off: the port stays held, unserved, its callers turned away.
  std::optional<conn::Listener> direct;
  if (config.direct_enabled) direct = std::move(listeners.direct);
  // The WebRTC stack's own messages go into the host's log, under its filter.
  rtc::set_log_function(
      [](rtc::LogLevel level, std::string_view target, std::string_view message) {
        const auto l = static_cast<log::Level>(static_cast<int>(level) + 1);
        if (log::enabled(l, target)) log::write(l, target, message);
      },
      static_cast<rtc::LogLevel>(std::max(0, log::g_max_level.load() - 1)));
  auto app = state::AppState::create(std::move(config_dir), std::move(config), service_mode);
  // Only now that the local API listens: the token goes to nothing but this host's own listener.
  if (panel_dir) {
    if (auto s = write_panel_file(*panel_dir, app->config.api_port, app->api_token); !s)
      ZLOG_WARN(kTarget, "panel dosyası yazılamadı: ", s.error().chain());
  }
  std::fputs("zelk Remote ana makine 1.0.3\n", stdout);
  std::fflush(stdout);

  const Servers servers = start_servers(runtime, app, std::move(listeners.api), std::move(direct));

  if (!ec) {
    auto [wait_ec, sig] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)wait_ec;
    (void)sig;
  }
  ZLOG_INFO(kTarget, "kapanıyor");
  // The file names a host that is going; the service removes it too when an agent ends otherwise.
  if (panel_dir) (void)remove_panel_file(*panel_dir);
  // Before `main` shuts the runtime down: a session dropped with it would leave its media threads
  // running into the exit handlers.
  co_await stop_servers(runtime, servers, *app);
  app.reset();
}

void watch_for_service(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // Wakes early only for the stop.
      wake.wait_for(lock, stop, std::chrono::seconds(3), [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (service::is_running()) {
      // The service binds the ports itself once this host lets them go, and its guard steers their
      // connections to it meanwhile: nothing of this host's is handed to it.
      ZLOG_INFO(kTarget, "hizmet başladı; kullanıcı modu host kapanıyor");
      std::fflush(stdout);
      std::_Exit(0);
    }
  }
}

}  // namespace zelk::host
