#pragma once
// The ports the service holds for its agents, whichever agent runs and whether any does: the local
// API's (127.0.0.1:`api_port`, handed to every agent), the same port on [::1] (held only, so that nobody
// listens there where the app might look), and the direct-mode server's (dual-stack `direct_port`,
// handed to every agent and held while direct mode is off too). They come from the service manager
// (its socket units, or what this service stored with it before a restart), from the service's own
// binds, or from an agent that hands over a port it took for a new setting. A console user's host that
// hands its listeners over gives the service the moment between two holders and nothing else: the
// service serves and stores only sockets it made itself. Whatever is had here and not from the manager
// is stored with it, so that a restart of the service frees no port either.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conn/listener.hpp"
#include "conn/refuser.hpp"
#include "platform/service_host.hpp"
#include "state/config.hpp"

namespace zelk::service {

class HeldListeners {
 public:
  HeldListeners();

  // The descriptors the service manager passed: each is taken for the role of its name when it is that
  // role's listener on the configured port and shares it with nobody; any other is closed here and
  // removed from the manager's store.
  void adopt(std::vector<platform::NamedDescriptor> passed);

  // Before each agent start: the ports of the configuration of this moment. A port that changed is let
  // go and the new one taken.
  void refresh();

  // A listener handed over: taken when it is the listener of `name`'s role on the configured port,
  // shares that port with no other socket, and the port is not held here already. One from a user
  // (`from_user`) is replaced by the service's own listener with no moment between the two
  // (conn::take_over), so that nothing of the user's socket stays with the service, and stays where it
  // was (the caller closes it); one from root (an agent) is kept.
  bool offer(const std::string& name, conn::Listener& l, bool from_user);

  // At every pass: a configured port held by nobody here (a take-over that failed, a holder that went)
  // is bound again when it is free, held and not served until the next agent.
  void hold_missing();

  // Once an agent has ended: nothing serves what it was given, so its callers are turned away.
  void agent_ended();

  // The listeners the agent about to start inherits, by name; they count as served until the next. The
  // socket units' listeners on ports no longer configured go along as conn::kHeldByService, served by nobody.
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

    std::uint16_t port(const state::Config& c) const;
  };

  Role* role(std::string_view name);
  void drop(Role& r);
  void hold(Role& r, conn::Listener l, std::uint16_t port, bool served);
  // What is held and served by nobody has its connections refused at once.
  void refuse_unserved();
  // The socket unit's listener on `address`:`port`, no longer counted among the stale ones.
  std::optional<conn::Listener> take_stale(const std::string& address, std::uint16_t port);

  Role roles_[3];
  // Socket units' listeners on a port that is no longer configured, kept by systemd until the next
  // installation: not served, only refused.
  std::vector<conn::Listener> stale_units_;
  conn::Refuser refuser_;
};

}  // namespace zelk::service
