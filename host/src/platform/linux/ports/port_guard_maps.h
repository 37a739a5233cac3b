// The maps' values, shared by the kernel programs and the service's side (C, for both compilers).
#pragma once
#include <linux/types.h>

#define ZELK_GUARD_SLOTS 16       // sockets in the SOCKMAP: twice the most one guard() takes, so a change
                                  // always finds slots no rule in force points at
#define ZELK_GUARD_MAX_LISTENERS 8
#define ZELK_GUARD_MAX_PORTS 8
#define ZELK_GUARD_RULES 16       // twice the most ports, for the same reason as the slots
#define ZELK_GUARD_TARGETS 4      // sockets per port (127.0.0.1 and ::1 for the API, one or two for direct)
#define ZELK_GUARD_PASSES 3       // see zelk_steer
// Where the service's own listener for a guarded port sits while a user's socket still holds the port:
// refused to users as the guarded ports are, though not steered (another root program may use them).
#define ZELK_STEERED_FIRST 1016
#define ZELK_STEERED_LAST 1023

enum {
  ZELK_TAKES_V4 = 1,
  ZELK_V4_ANY = 2,
  ZELK_TAKES_V6 = 4,
  ZELK_V6_ANY = 8,
};

// One socket of the service and the local addresses it answers for. Addresses in network byte order.
struct zelk_guard_target {
  __u32 slot;
  __u32 kind;  // ZELK_* bits; 0 is an unused target
  __u32 ip4;
  __u32 ip6[4];
};

// A port's steering. An array element is written over in place, and a reader may see a write half done,
// so a rule is written whole while `live` is 0 and only then made live by a write that changes nothing but
// that one byte; it is taken out of force the same way.
struct zelk_guard_rule {
  __u32 live;
  __u32 port;  // host byte order
  struct zelk_guard_target targets[ZELK_GUARD_TARGETS];
};

// The guarded ports, a bit each. A port kept across a change has its bit set in the old and the new value
// alike, so however the kernel copies the new value over the old one, no reader ever sees it clear.
struct zelk_guard_ports {
  __u8 held[65536 / 8];
};

struct zelk_guard_config {
  __u64 netns_cookie;  // the host's network namespace, the only one where binds are refused
};
