#pragma once
// The network namespace's list of reserved ports (ip_local_reserved_ports), which the kernel never picks a
// port from by itself, and the pinned record of the entries the guard put there, so that only those come
// off again.
#include <bitset>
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

// What a guard going away had put on the reserved list comes off it; the rest of the list stays.
Status unreserve(const PortSet& ours);

// The guard's record of the ports it put on the list, and the list kept to it.
class ReservedRecord {
 public:
  void use(Descriptor record) { record_ = std::move(record); }
  void reset() { record_.reset(); }
  explicit operator bool() const { return static_cast<bool>(record_); }

  // The held ports kept out of those the kernel picks by itself (an unbound socket's port at connect(),
  // sendto() or listen(), a bind to port 0), which no bind program sees: put on the network namespace's
  // reserved list beside whatever else is there. With `release`, the ports this guard put there and no
  // longer holds come off, and only those: the record of them is pinned with the guard, written before
  // the list, so an entry the administrator made is never taken off and a crash between the two loses
  // nothing of ours. A list that cannot be written leaves the guard as it is (binds refused, TCP steered)
  // and is said once.
  void reserve(const PortSet& held, bool release);

 private:
  Status reserve_inner(const PortSet& held, bool release);

  Descriptor record_;
  bool said_ = false;
};

}  // namespace zelk::platform
