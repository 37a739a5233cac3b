#pragma once
// The network namespace's list of reserved ports (ip_local_reserved_ports), which the kernel never picks a
// port from by itself, and the pinned record of the entries the guard put there, so that only those come
// off again.
#include <bitset>
#include <optional>
#include <string>

#include "port_guard_maps.h"
#include "zelk/descriptor.hpp"
#include "zelk/error.hpp"

namespace zelk::platform {

using PortSet = std::bitset<65536>;

PortSet set_of(const zelk_guard_ports& bits);
zelk_guard_ports bits_of(const PortSet& set);

// The kernel's list of reserved ports ("8080,9000-9010", empty for none), whole whatever its length.
Result<PortSet> read_reserved();

// The list made `set`, whole whatever its length.
Status write_reserved(const PortSet& set);

// `add` put on the list beside whatever is there at that moment.
Status add_reserved(const PortSet& add);

// The ports a pinned guard put on the reserved list, as its record (pinned at `path`) says; none where
// there is no record of this shape.
PortSet pinned_record(const std::string& path);

// The list as a guard last left it, pinned beside its record at `path` (made there where missing): one
// that differs from the list was written by someone else since. `seen_in` reads it: none before the
// guard has left a list.
Result<Descriptor> seen_list(const std::string& path);
std::optional<PortSet> seen_in(int map);
std::optional<PortSet> pinned_seen(const std::string& path);

// What of `record` a guard that last saw the list as `seen` may still take off it, now that it is
// `listed`.
PortSet still_ours(const PortSet& record, const std::optional<PortSet>& seen, const PortSet& listed);

// What a guard going away had put on the reserved list comes off it; the rest of the list stays.
Status unreserve(const PortSet& ours);

// The guard's record of the ports it put on the list, and the list kept to it.
class ReservedRecord {
 public:
  // `record` and `seen` as seen_list() gives it.
  void use(Descriptor record, Descriptor seen);
  void reset();
  explicit operator bool() const { return static_cast<bool>(record_); }

  // The held ports kept out of those the kernel picks by itself (an unbound socket's port at connect(),
  // sendto() or listen(), a bind to port 0), which no bind program sees: put on the network namespace's
  // reserved list beside whatever else is there, by writes that only add. Nothing comes off the list
  // while the guard is in force: the kernel only takes the list whole to take an entry off, and a
  // rewrite from any copy read before would lose what an administrator wrote in between. What the guard
  // put there is recorded, pinned with the guard and written before the list, so that remove() takes off
  // those entries and no other; an entry that someone's rewrite of the list keeps is theirs from then on.
  // A list that cannot be written leaves the guard as it is (binds refused, TCP steered) and is said once.
  void reserve(const PortSet& held);

 private:
  Status reserve_inner(const PortSet& held);
  void saw(const PortSet& listed);

  Descriptor record_, seen_map_;
  // The list as this guard last left it (pinned in `seen_map_` for the next service process and for
  // remove()): any other list means someone else wrote it since.
  std::optional<PortSet> seen_;
  bool said_ = false;
};

}  // namespace zelk::platform
