#pragma once
// The host's ports held by the kernel for the service: while the guard is in force, no uid but root can
// bind them in the host's network namespace, nor get one as the port the kernel picks for a socket (they
// are on the namespace's reserved ports), and every incoming TCP connection for them goes to the
// service's own listening socket, whatever socket some user may already have listening on the port. The
// guard outlives the service process (a restart, a kill -9, an upgrade) and is taken up again by the next
// one; only the uninstaller takes it away.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "zelk/error.hpp"

namespace zelk::platform {

// One of the service's own listening TCP sockets and the port whose connections it takes. The socket's
// own family and address say which connections it answers for (127.0.0.1, ::1, or any address, dual-stack
// or not); it may be bound to that port or, while some other socket still sits on the port, to another
// (conn::kSteeredFirst to conn::kSteeredLast, which the guard refuses to users as well).
struct GuardedListener {
  int fd = -1;  // borrowed: the caller keeps it open
  std::uint16_t port = 0;
};

class PortGuard {
 public:
  virtual ~PortGuard() = default;

  // Puts the guard in force with `ports` held from the start, or takes up the one an earlier service
  // process left and adds `ports` to what it holds. Only a pinned guard checked whole is taken up: every
  // link attached, to this network namespace and cgroup, maps of this layout, this namespace's
  // configuration, in a folder only root can change. Any other is replaced, the new guard in force and
  // pinned before the old one lets go, so a kill at any moment leaves one of them. An error means the
  // kernel refuses the guard (no CAP_BPF, no cgroup v2, a kernel too old): nothing of it is left in force
  // that this process could take out, and the caller goes on without it.
  virtual Result<void> open(std::span<const std::uint16_t> ports) = 0;

  // Makes `ports` the whole set of guarded ports and `listeners` the sockets their connections go to, as
  // one change: a port added is refused to users and steered from this call on, a port kept is never
  // free for a moment, a port left out is free again once it returns (to binds: it stays on the reserved
  // list, out of the kernel's own picks, until remove()). A port with no listener here takes no
  // connection at all. Every listener's port is one of `ports`.
  virtual Result<void> guard(std::span<const std::uint16_t> ports, std::span<const GuardedListener> listeners) = 0;

  // Puts the held ports back on the reserved list where someone rewrote it without them (as
  // `sysctl --system` does at boot and after package installs); an entry of anyone else's stays, and one
  // of the guard's that the rewrite kept is the writer's from then on. A list that cannot be written is
  // logged once until it can be again.
  virtual void restore_reserved() = 0;

  // The uninstaller's: the guard goes away for good, with everything it left in the kernel and every pin
  // of any layout in its folder, whatever state they are in. An error names what could not be removed.
  virtual Result<void> remove() = 0;
};

// The kernel's guard of this system.
std::unique_ptr<PortGuard> make_port_guard();

// Where a guard lives: the cgroup whose processes the bind refusal covers (empty: the root of the cgroup v2
// hierarchy, so every process) and the folder on a bpffs it is pinned in (empty: the system's own).
struct PortGuardPlaces {
  std::string cgroup;
  std::string pins;
};
std::unique_ptr<PortGuard> make_port_guard(PortGuardPlaces places);

// Where the cgroup v2 hierarchy's root is mounted (/sys/fs/cgroup/unified on a hybrid system,
// /sys/fs/cgroup on a pure one), as this process's mount table says.
Result<std::string> cgroup2_root();

}  // namespace zelk::platform
