#pragma once
// The ports the service holds for its agents, whichever agent runs and whether any does: the local
// API's (127.0.0.1:`api_port`, handed to every agent), the same port on [::1] (held only, so that nobody
// listens there where the app might look), and the direct-mode server's (dual-stack `direct_port`,
// handed to every agent and held while direct mode is off too). They come from the service manager
// (its socket units, or what this service stored with it before a restart), from the service's own
// binds, for a new setting too when the agent asks for one; never from a user. Where the kernel's guard
// is in force, no other user can bind these ports and their connections are steered to the sockets held
// here, which may then sit at another port while a user's socket still holds the port itself. Whatever is had here and not from the manager is stored
// with it, so that a restart of the service frees no port either.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conn/listener.hpp"
#include "conn/refuser.hpp"
#include "platform/port_guard.hpp"
#include "platform/service_host.hpp"
#include "state/config.hpp"

namespace zelk::service {

class HeldListeners {
 public:
  // Puts `guard` in force (none, or one the kernel refuses: the ports are held by binding them alone,
  // which is logged once), with the configured ports held by it before anything here binds or takes a
  // listener. From then on the guard holds the ports of the configuration (or of a change under way)
  // whatever listeners are had: one with no listener takes no connection until it has one.
  explicit HeldListeners(std::unique_ptr<platform::PortGuard> guard);

  // The descriptors the service manager passed: each is taken for the role of its name when it is that
  // role's listener on the configured port (or, with the guard, the one steered there from another
  // port); any other is closed here and removed from the manager's store.
  void adopt(std::vector<platform::NamedDescriptor> passed);

  // Before each agent start: the ports of the configuration of this moment. A port that changed is let
  // go and the new one taken; a listener steered from elsewhere moves onto its port once that is free.
  void refresh();

  // A new direct-mode port the agent asks for before it saves it: put under the guard first, then bound
  // here (or taken back from what the host holds on it), and only then the old one let go. Held and not
  // served until the next agent. Where someone else has the port (a user's datagram socket made before
  // the guard: its uid is named) it is an error and the guard goes back to what it held.
  Status change_direct_port(std::uint16_t port);

  // At every pass: a configured port held by nobody here (a holder that went, a user's socket on it
  // with no guard) is bound again when it is free, or elsewhere and steered, held and not served until
  // the next agent.
  void hold_missing();

  // At every pass: the guarded ports put back on the reserved list where someone rewrote it without them
  // (a package install's `sysctl --system`), so they are off it for one pass at most.
  void keep_reserved();

  // Once an agent has ended: nothing serves what it was given, so its callers are turned away.
  void agent_ended();

  // The listeners the agent about to start inherits, by name; they count as served until the next.
  std::vector<std::pair<std::string, int>> hand_to_agent();

 private:
  struct Role {
    const char* name = "";
    const char* address = "";
    bool handed_to_agent = false;
    const char* what = "";
    conn::Listener listener;
    std::uint16_t held_port = 0;
    // Given to the agent started last, or to the one about to start: that agent serves it (or holds
    // it, direct mode off, and turns its callers away itself).
    bool served = false;
    // Bound at another port, the guard steering `held_port` to it.
    bool steered = false;
    // The port this role is to hold, which the guard holds whether a listener is had or not: the
    // configured one, or a new direct-mode port asked for until the next agent.
    std::uint16_t want = 0;
    // Said once until the port is held again: the port could not be held here.
    bool said_missing = false;

    std::uint16_t port(const state::Config& c) const;
  };

  Role* role(std::string_view name);
  void drop(Role& r);
  void hold(Role& r, conn::Listener l, std::uint16_t port, bool served, bool steered);
  // The configuration's ports become what the roles are to hold.
  void want_configured();
  // What the guard holds: every role's `want`.
  std::vector<std::uint16_t> wanted_ports() const;
  // `r`'s listener on `port`, or, with the guard and the port in use, one at a steered port (`steered`).
  Result<conn::Listener> bind(const Role& r, std::uint16_t port, bool& steered) const;
  // After every change of what is held: the refuser's set and the guard's.
  void changed();
  // The guard given the roles' ports, and `extra` beside them (0: none), with their listeners.
  void guard_ports(std::uint16_t extra = 0);
  // What is held and served by nobody has its connections refused at once.
  void refuse_unserved();
  // The host's own listener on `address`:`port` that no role holds: a socket unit's left there, or one
  // let go for a new port (`given`: the one the agent was given); no longer counted among them.
  std::optional<conn::Listener> take_own(const std::string& address, std::uint16_t port, bool* given = nullptr);

  Role roles_[3];
  // Socket units' listeners on a port that is no longer configured, kept by systemd until the next
  // installation: not served, only refused.
  std::vector<conn::Listener> stale_units_;
  // The direct-mode listeners let go for a new port while the running agent runs: no longer guarded nor
  // stored, only kept for a change back to them until the next agent starts (a copy of one still
  // sits on its port: the running agent's, or the service manager's store, which lets go of its own in
  // its own time). The one the agent was given it serves; the others, and all once it has ended, are
  // refused here. A few at most: the oldest not served goes first.
  struct LetGo {
    conn::Listener listener;
    bool served = false;
  };
  std::vector<LetGo> let_go_;
  bool agent_runs_ = false;
  conn::Refuser refuser_;
  std::unique_ptr<platform::PortGuard> guard_;
};

}  // namespace zelk::service
