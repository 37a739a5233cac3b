#pragma once
// The guard's programs in the kernel: loaded, attached to this network namespace and the guard's cgroup,
// pinned, checked and taken up again by the next service process, and detached. The bind programs judge
// the effective uid, or the real uid on a kernel whose BTF does not let them read the effective one.
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "guard_folder.hpp"
#include "port_guard_maps.h"
#include "zelk/descriptor.hpp"
#include "zelk/error.hpp"

namespace zelk::platform::guard {

// Where a guard acts: the network namespace of this process and a cgroup.
struct Here {
  std::uint64_t netns_ino = 0;
  std::uint64_t netns_cookie = 0;
  std::string cgroup;  // empty: no cgroup v2 here
  std::uint64_t cgroup_id = 0;
};
Result<Here> here(std::string cgroup);

// The maps of a guard in force, held by this process.
struct Maps {
  Descriptor ports, rules, socks, config, reserved;
};

// A guard in force and the ids of its links.
struct InForce {
  Maps maps;
  std::set<std::uint32_t> links;
  // Why the bind programs loaded judge the real uid, not the effective one (the kernel would not load
  // those that read it); empty when they judge the effective uid.
  std::string real_uid;
};

// Whether `name` in a pins folder is a generation of pins ("g1", "g2", ...), and which.
bool generation(const std::string& name, unsigned long* number = nullptr);
std::string generation_name(unsigned long number);

// The generation `gen` of `folder` taken up, only if it is a whole guard in force here: every link pinned
// and attached to this network namespace or cgroup, each map of this build's shape, the configuration
// this namespace's. A program of another build is replaced in place, through its own link. An error says
// why it is not taken up; nothing is changed then.
Result<InForce> take_up(const PinsFolder& folder, const std::string& gen, const Here& here);

// A new guard attached and then pinned in the new generation `gen`, holding `ports` from its first
// moment, with `record` as its record of reserved ports. Whatever fails leaves nothing of it in force or
// pinned, and what was in force before untouched.
Result<InForce> put_in_force(const PinsFolder& folder, const std::string& gen, const Here& here,
                             const zelk_guard_ports& ports, const zelk_guard_ports& record);

// Every link of the guard's programs in force on this network namespace or on the guard's cgroup but
// those of `keep`, detached; with `hold`, kept in force by a reference there instead, for as long as the
// caller keeps it.
Status detach_in_force(const Here& here, const std::set<std::uint32_t>& keep = {}, std::vector<Descriptor>* hold = nullptr);

}  // namespace zelk::platform::guard
