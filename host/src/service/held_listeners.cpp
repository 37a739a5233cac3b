#include "service/held_listeners.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "log/log.hpp"
#include "service/machine_config.hpp"
#include "zelk/cat.hpp"

namespace zelk::service {
namespace {

constexpr const char* kTarget = "zelk_host::service";
// The name a steered listener is stored under with the service manager, after its role's: only what
// this service stored as steered is taken back as steered (a socket unit's listener on a port set
// before is no such thing).
constexpr std::string_view kSteeredSuffix = "-steered";
// The direct-mode listeners let go during one agent's run that are kept for a change back.
constexpr std::size_t kMaxLetGo = 4;

std::string stored_name(const char* role, bool steered) {
  return steered ? std::string(role) + std::string(kSteeredSuffix) : std::string(role);
}

// A listener on `address` as the service binds it itself: on `port`, or (`steered`) at a steered port
// while the guard steers `port` to it.
bool sound_listener(int fd, const std::string& address, std::uint16_t port, bool steered) {
  if (conn::is_listener_on(fd, address, port)) return true;
  const auto own = conn::bound_port(fd);
  return steered && own && conn::is_steered_port(*own) && conn::is_listener_on(fd, address, *own);
}

}  // namespace

std::uint16_t HeldListeners::Role::port(const state::Config& c) const {
  return std::string_view(name) == "direct" ? c.direct_port : c.api_port;
}

HeldListeners::HeldListeners(std::unique_ptr<platform::PortGuard> guard)
    : roles_{{"api", conn::kLoopback, true, "yerel API", {}, 0, false, false},
             {"api6", conn::kLoopback6, false, "yerel API (IPv6)", {}, 0, false, false},
             {"direct", conn::kAnyAddress, true, "doğrudan bağlantı", {}, 0, false, false}},
      guard_(std::move(guard)) {
  want_configured();
  // Held by the kernel before the first bind: a user's bind between now and then finds them refused.
  if (auto s = guard_ ? guard_->open(wanted_ports()) : Status(Error("çekirdek koruması yok")); !s) {
    guard_.reset();
    ZLOG_WARN(kTarget, "portlar diğer yerel kullanıcılardan korunmuyor: ", s.error().chain());
  }
}

void HeldListeners::want_configured() {
  const state::Config config = machine_config();
  for (Role& r : roles_) r.want = r.port(config);
}

std::vector<std::uint16_t> HeldListeners::wanted_ports() const {
  std::vector<std::uint16_t> ports;
  for (const Role& r : roles_)
    if (r.want >= conn::kLowestPort && std::find(ports.begin(), ports.end(), r.want) == ports.end())
      ports.push_back(r.want);
  return ports;
}

Result<conn::Listener> HeldListeners::bind(const Role& r, std::uint16_t port, bool& steered) const {
  steered = false;
  auto l = conn::listen_tcp(r.address, port);
  if (l || !guard_) return l;
  // Some user's socket still sits on the port: the service listens at a steered port, where no user can
  // be first nor fill the room, and the guard steers the port's connections there.
  for (std::uint16_t p = conn::kSteeredFirst; p <= conn::kSteeredLast; ++p) {
    if (auto elsewhere = conn::listen_tcp(r.address, p)) {
      steered = true;
      return elsewhere;
    }
  }
  return std::move(l).error().context(cat("yönlendirme için de port yok (", conn::kSteeredFirst, "-", conn::kSteeredLast, ")"));
}

void HeldListeners::adopt(std::vector<platform::NamedDescriptor> passed) {
  want_configured();
  std::vector<std::string> refused;
  for (auto& d : passed) {
    conn::Listener l(d.fd);
    const bool stored_steered = d.name.ends_with(kSteeredSuffix);
    Role* r = role(stored_steered ? std::string_view(d.name).substr(0, d.name.size() - kSteeredSuffix.size())
                                  : std::string_view(d.name));
    const std::uint16_t port = r ? r->want : 0;
    if (r && !r->listener && port >= conn::kLowestPort &&
        sound_listener(l.fd(), r->address, port, stored_steered && guard_ != nullptr)) {
      r->steered = stored_steered;
      r->listener = std::move(l);
      r->held_port = port;
      // The first agent follows within a pass: its callers wait for it.
      r->served = r->handed_to_agent;
      continue;
    }
    ZLOG_INFO(kTarget, "hizmet yöneticisinin verdiği dinleyici kullanılmadı: ", d.name);
    refused.push_back(d.name);
    // A socket unit still on the port configured before keeps it until the next installation; its
    // callers are turned away instead of left waiting. One for a port held here is a copy of that.
    const auto own_port = conn::bound_port(l.fd());
    if (r && !stored_steered && own_port && *own_port != port && *own_port >= conn::kLowestPort &&
        sound_listener(l.fd(), r->address, *own_port, false))
      stale_units_.push_back(std::move(l));
  }
  // What was refused must not come back at every start, nor keep its port bound in the store; a role
  // whose name it shared is stored again with what is held for it.
  for (const std::string& name : refused) {
    platform::remove_from_service_manager(name);
    for (Role& r : roles_)
      if (r.listener && name == stored_name(r.name, r.steered))
        (void)platform::store_with_service_manager(name, r.listener.fd());
  }
  changed();
}

void HeldListeners::refresh() {
  want_configured();
  for (Role& r : roles_) {
    const std::uint16_t port = r.want;
    if (r.listener && r.held_port == port) {
      // Back on the port itself once the user's socket there has gone: that is where the app looks.
      if (r.steered)
        if (auto l = conn::listen_tcp(r.address, port)) {
          drop(r);
          hold(r, std::move(*l), port, r.handed_to_agent, false);
        }
      continue;
    }
    drop(r);
    // A socket unit's listener on the port now configured is what holds it: a bind would fail there.
    if (auto stale = take_own(r.address, port)) {
      hold(r, std::move(*stale), port, r.handed_to_agent, false);
      continue;
    }
    if (port < conn::kLowestPort) {
      ZLOG_WARN(kTarget, r.what, " portu hizmette tutulamadı (", r.address, ":", port, "): 1024'ten küçük portlar kullanılmaz");
      continue;
    }
    // A port in use (with no guard) stays the agent's to try: it then ends with its own error, and the
    // next start tries here again.
    bool steered = false;
    auto l = bind(r, port, steered);
    if (!l) {
      r.said_missing = true;
      if (r.handed_to_agent) ZLOG_WARN(kTarget, r.what, " portu hizmette tutulamadı (", r.address, ":", port, "): ", l.error().chain());
      else ZLOG_DEBUG(kTarget, r.what, " portu hizmette tutulamadı (", r.address, ":", port, "): ", l.error().chain());
      continue;
    }
    // An agent start follows (or, at the service's start, the first one).
    hold(r, std::move(*l), port, r.handed_to_agent, steered);
  }
  changed();
}

Status HeldListeners::change_direct_port(std::uint16_t port) {
  Role& r = *role("direct");
  if (port < conn::kLowestPort) return Error(cat(port, " portu kullanılmaz"));
  if (r.listener && r.held_port == port) return {};
  // Refused to users before its UDP side is looked at: a user's bind in between would hold it for good.
  if (guard_) guard_ports(port);
  // The UDP side carries the port's sessions' media, which the guard keeps from another uid's socket
  // made before it: the port is not the host's to have while one sits there.
  if (auto holder = conn::udp_holder(port)) {
    const Error in_use = Error::from_errno(EADDRINUSE, std::move(*holder));
    ZLOG_WARN(kTarget, r.what, " portu alınamadı (", r.address, ":", port, "): ", in_use.chain());
    changed();
    return in_use;
  }
  // The host's own sockets on the port are taken back, never bound again (which would find it "in use"):
  // a socket unit's left on it, or one let go for an earlier change (the running agent's may be served).
  bool given = false;
  std::optional<conn::Listener> own = take_own(r.address, port, &given);
  const bool served = given && agent_runs_;
  if (!own) {
    // A port someone else listens on is not taken from under them: it is "in use".
    auto l = conn::listen_tcp(r.address, port);
    if (!l) {
      ZLOG_INFO(kTarget, r.what, " portu alınamadı (", r.address, ":", port, "): ", l.error().chain());
      changed();
      return std::move(l).error();
    }
    own = std::move(*l);
  }
  // The old port goes only once the guard has the new one; its listener stays here for a change back to
  // it until the next agent.
  LetGo old{conn::copy_of(r.listener.fd()), r.served};
  drop(r);
  hold(r, std::move(*own), port, served, false);
  r.want = port;
  if (old.listener) {
    let_go_.push_back(std::move(old));
    if (let_go_.size() > kMaxLetGo) {
      auto oldest = std::find_if(let_go_.begin(), let_go_.end(), [](const LetGo& l) { return !l.served; });
      let_go_.erase(oldest == let_go_.end() ? let_go_.begin() : oldest);
    }
  }
  ZLOG_INFO(kTarget, r.what, " portu hizmette tutuluyor (", r.address, ":", port, ")");
  changed();
  return {};
}

void HeldListeners::hold_missing() {
  bool any = false;
  for (Role& r : roles_) {
    const std::uint16_t port = r.want;
    if (r.listener || port < conn::kLowestPort) continue;
    // One the running agent still serves stays served.
    bool given = false;
    if (auto own = take_own(r.address, port, &given)) {
      hold(r, std::move(*own), port, given && agent_runs_, false);
      any = true;
      continue;
    }
    bool steered = false;
    auto l = bind(r, port, steered);
    if (!l) {
      // Guarded all the same: its callers are turned away until a listener is had.
      if (!std::exchange(r.said_missing, true))
        ZLOG_WARN(kTarget, r.what, " portu hizmette tutulamadı (", r.address, ":", port, "): ", l.error().chain());
      continue;
    }
    ZLOG_INFO(kTarget, r.what, " portu hizmette tutuluyor (", r.address, ":", port, steered ? ", yönlendirilerek" : "", ")");
    hold(r, std::move(*l), port, false, steered);
    any = true;
  }
  if (any) changed();
}

void HeldListeners::agent_ended() {
  for (Role& r : roles_) r.served = false;
  agent_runs_ = false;
  refuse_unserved();
}

std::vector<std::pair<std::string, int>> HeldListeners::hand_to_agent() {
  std::vector<std::pair<std::string, int>> named;
  for (Role& r : roles_) {
    r.served = r.listener && r.handed_to_agent;
    if (r.served) named.emplace_back(r.name, r.listener.fd());
  }
  // Taken back above, or on a port nobody asks for any more.
  let_go_.clear();
  agent_runs_ = true;
  refuse_unserved();
  return named;
}

std::optional<conn::Listener> HeldListeners::take_own(const std::string& address, std::uint16_t port, bool* given) {
  if (given) *given = false;
  for (auto it = stale_units_.begin(); it != stale_units_.end(); ++it) {
    if (!sound_listener(it->fd(), address, port, false)) continue;
    conn::Listener l = std::move(*it);
    stale_units_.erase(it);
    return l;
  }
  for (auto it = let_go_.begin(); it != let_go_.end(); ++it) {
    if (!sound_listener(it->listener.fd(), address, port, false)) continue;
    conn::Listener l = std::move(it->listener);
    if (given) *given = it->served;
    let_go_.erase(it);
    return l;
  }
  return std::nullopt;
}

HeldListeners::Role* HeldListeners::role(std::string_view name) {
  for (Role& r : roles_)
    if (name == r.name) return &r;
  return nullptr;
}

void HeldListeners::drop(Role& r) {
  r.served = false;
  if (!r.listener) return;
  r.listener = conn::Listener();
  platform::remove_from_service_manager(stored_name(r.name, r.steered));
}

void HeldListeners::hold(Role& r, conn::Listener l, std::uint16_t port, bool served, bool steered) {
  r.said_missing = false;
  r.listener = std::move(l);
  r.held_port = port;
  r.served = served;
  r.steered = steered;
  (void)platform::store_with_service_manager(stored_name(r.name, r.steered), r.listener.fd());
}

void HeldListeners::changed() {
  refuse_unserved();
  if (guard_) guard_ports();
}

void HeldListeners::guard_ports(std::uint16_t extra) {
  // The ports to hold, not those that have listeners: a port whose listener is missing stays held.
  std::vector<std::uint16_t> ports = wanted_ports();
  if (extra && std::find(ports.begin(), ports.end(), extra) == ports.end()) ports.push_back(extra);
  std::vector<platform::GuardedListener> guarded;
  for (const Role& r : roles_)
    if (r.listener && std::find(ports.begin(), ports.end(), r.held_port) != ports.end())
      guarded.push_back({r.listener.fd(), r.held_port});
  if (auto s = guard_->guard(ports, guarded); !s) ZLOG_WARN(kTarget, "portların korunması güncellenemedi: ", s.error().chain());
}

void HeldListeners::keep_reserved() {
  if (guard_) guard_->restore_reserved();
}

void HeldListeners::refuse_unserved() {
  std::vector<int> fds;
  for (const Role& r : roles_)
    if (r.listener && !r.served) fds.push_back(r.listener.fd());
  for (const conn::Listener& l : stale_units_) fds.push_back(l.fd());
  for (const LetGo& l : let_go_)
    if (!l.served || !agent_runs_) fds.push_back(l.listener.fd());
  refuser_.refuse_on(fds);
}

}  // namespace zelk::service
