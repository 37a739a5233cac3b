// The kernel side of the port guard: a bind refusal for every uid but root, a steering of incoming TCP
// connections to the service's own sockets and datagrams kept from every socket but root's, all keyed by
// the map of guarded ports.
#include <linux/bpf.h>
#include <linux/in.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "port_guard_maps.h"

struct {
  __uint(type, BPF_MAP_TYPE_SOCKMAP);
  __uint(max_entries, ZELK_GUARD_SLOTS);
  __type(key, __u32);
  __type(value, __u64);
} zelk_socks SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct zelk_guard_ports);
} zelk_ports SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, ZELK_GUARD_RULES);
  __type(key, __u32);
  __type(value, struct zelk_guard_rule);
} zelk_rules SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct zelk_guard_config);
} zelk_config SEC(".maps");

// The guarded ports this guard put on the kernel's list of reserved ports (ip_local_reserved_ports),
// kept so that only they are taken off it again. No program reads it: it is pinned with the rest so that
// it lives as long as the guard does.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct zelk_guard_ports);
} zelk_reserved SEC(".maps");

static __always_inline int held(__u16 port) {
  __u32 zero = 0;
  const struct zelk_guard_ports* ports = bpf_map_lookup_elem(&zelk_ports, &zero);
  return ports && (ports->held[port >> 3] & (1u << (port & 7)));
}

// The lookup's local address, read out of the context once: the verifier refuses context reads through a
// pointer the compiler has moved, which it does inside the unrolled loops.
struct local_address {
  __u32 family;
  __u32 ip4;
  __u32 ip6[4];
};

static __always_inline int takes(const struct zelk_guard_target* t, const struct local_address* a) {
  if (a->family == 2 /* AF_INET */) {
    if (!(t->kind & ZELK_TAKES_V4)) return 0;
    return (t->kind & ZELK_V4_ANY) || t->ip4 == a->ip4;
  }
  if (!(t->kind & ZELK_TAKES_V6)) return 0;
  if (t->kind & ZELK_V6_ANY) return 1;
  return t->ip6[0] == a->ip6[0] && t->ip6[1] == a->ip6[1] && t->ip6[2] == a->ip6[2] && t->ip6[3] == a->ip6[3];
}

// Whether a live rule's socket took the lookup.
static __always_inline int steer_once(struct bpf_sk_lookup* ctx, const struct local_address* a, __u16 port) {
#pragma unroll
  for (__u32 i = 0; i < ZELK_GUARD_RULES; ++i) {
    __u32 key = i;
    const struct zelk_guard_rule* rule = bpf_map_lookup_elem(&zelk_rules, &key);
    if (!rule || rule->live != 1 || rule->port != port) continue;
#pragma unroll
    for (int j = 0; j < ZELK_GUARD_TARGETS; ++j) {
      const struct zelk_guard_target* t = &rule->targets[j];
      if (!t->kind || !takes(t, a)) continue;
      __u32 slot = t->slot;
      struct bpf_sock* sk = bpf_map_lookup_elem(&zelk_socks, &slot);
      if (!sk) continue;
      // No reuseport pick: the socket chosen here is the one that answers, whatever group it sits in.
      long err = bpf_sk_assign(ctx, sk, BPF_SK_LOOKUP_F_NO_REUSEPORT);
      bpf_sk_release(sk);
      if (!err) return 1;
    }
  }
  return 0;
}

SEC("sk_lookup")
int zelk_steer(struct bpf_sk_lookup* ctx) {
  __u16 port = ctx->local_port;
  // Datagrams go where the kernel's own lookup sends them: the direct port's are the media of direct
  // sessions, on the agent's own socket at that port, which no sockmap here holds.
  if (ctx->protocol != IPPROTO_TCP) return SK_PASS;
  if (!held(port)) return SK_PASS;
  struct local_address a = {.family = ctx->family, .ip4 = ctx->local_ip4};
  a.ip6[0] = ctx->local_ip6[0];
  a.ip6[1] = ctx->local_ip6[1];
  a.ip6[2] = ctx->local_ip6[2];
  a.ip6[3] = ctx->local_ip6[3];
  // A change puts a port's new rule in force before it takes the old one out, but a pass over the rules
  // can still read the new one's place before it was live and the old one's after it went, or the old
  // one live with its socket's slot already emptied. Either proves the old one is going, so the new one
  // is live by the next pass.
  for (int pass = 0; pass < ZELK_GUARD_PASSES; ++pass)
    if (steer_once(ctx, &a, port)) return SK_PASS;
  // A guarded port with no socket of the service for this address (between two service processes, or an
  // address it does not serve) takes no connection at all rather than reach whoever else listens there.
  return SK_DROP;
}

static __always_inline int refused(__u16 port) {
  return held(port) || (port >= ZELK_STEERED_FIRST && port <= ZELK_STEERED_LAST);
}

#if ZELK_REAL_UID
// The build for a kernel without BTF, where the credentials cannot be read: the real uid, so a set-user-ID
// root helper run by a user is refused as the user is.
static __always_inline int acts_as_root(void) { return (__u32)bpf_get_current_uid_gid() == 0; }
#else
// Just the fields read below of the running kernel's own types, found there by name when the programs
// are loaded (the kernel's BTF), wherever this kernel's build put them.
struct zelk_kuid {
  __u32 val;
};
struct cred___zelk {
  struct zelk_kuid euid;
} __attribute__((preserve_access_index));
struct task_struct___zelk {
  const struct cred___zelk* cred;
} __attribute__((preserve_access_index));

// Whether the binding process acts as root: its effective uid, which the kernel's own test of a port
// below 1024 goes by too (a set-user-ID root helper run by a user, glibc's rresvport()), not the real uid
// that bpf_get_current_uid_gid() gives. A read that fails counts as a user.
static __always_inline int acts_as_root(void) {
  const struct task_struct___zelk* task = (const void*)bpf_get_current_task();
  const struct cred___zelk* cred = 0;
  if (!task || bpf_core_read(&cred, sizeof cred, &task->cred) != 0 || !cred) return 0;
  __u32 euid = 1;
  if (bpf_core_read(&euid, sizeof euid, &cred->euid.val) != 0) return 0;
  return euid == 0;
}
#endif

static __always_inline int allowed(__u16 port, __u64 netns_cookie) {
  if (!refused(port)) return 1;
  if (acts_as_root()) return 1;
  __u32 zero = 0;
  const struct zelk_guard_config* config = bpf_map_lookup_elem(&zelk_config, &zero);
  // Containers have network namespaces, and ports, of their own.
  if (config && config->netns_cookie != netns_cookie) return 1;
  return 0;
}

SEC("cgroup/bind4")
int zelk_bind4(struct bpf_sock_addr* ctx) {
  return allowed(bpf_ntohs((__u16)ctx->user_port), bpf_get_netns_cookie(ctx));
}

SEC("cgroup/bind6")
int zelk_bind6(struct bpf_sock_addr* ctx) {
  return allowed(bpf_ntohs((__u16)ctx->user_port), bpf_get_netns_cookie(ctx));
}

// The port a bind ended on, which the bind programs above do not know when the kernel picks it (a bind
// to port 0, narrowed by IP_LOCAL_PORT_RANGE to a guarded port in the automatic range): refused there
// too, and the port given back.
SEC("cgroup/post_bind4")
int zelk_post_bind4(struct bpf_sock* sk) { return allowed((__u16)sk->src_port, bpf_get_netns_cookie(sk)); }

SEC("cgroup/post_bind6")
int zelk_post_bind6(struct bpf_sock* sk) { return allowed((__u16)sk->src_port, bpf_get_netns_cookie(sk)); }

// Datagrams for a guarded port reach no socket but root's, whichever socket the kernel's lookup found:
// one a user bound before the guard, one the kernel gave a port of its own choosing (an unbound
// sendto(), with the port off the reserved list), or one that asked for the port in any way the bind
// programs do not see. Root's own sockets there (a direct session's media) get them as the kernel gives
// them. Run for every socket of the cgroup, so it answers at once for all but a datagram socket on a
// guarded port.
static __always_inline int datagram_kept(struct __sk_buff* skb) {
  struct bpf_sock* sk = skb->sk;
  if (!sk) return 1;
  sk = bpf_sk_fullsock(sk);
  if (!sk || (sk->protocol != IPPROTO_UDP && sk->protocol != IPPROTO_UDPLITE)) return 1;
  if (!held((__u16)sk->src_port)) return 1;
  // The socket's owner as its own network namespace's user namespace sees it.
  return bpf_get_socket_uid(skb) == 0;
}

SEC("cgroup_skb/ingress")
int zelk_udp_in(struct __sk_buff* skb) {
  if (datagram_kept(skb)) return 1;
  __u32 zero = 0;
  const struct zelk_guard_config* config = bpf_map_lookup_elem(&zelk_config, &zero);
  // A container's sockets, in a network namespace of its own, have ports of their own.
  return config && config->netns_cookie != bpf_get_netns_cookie(skb);
}

// The same where the kernel cannot tell this program a socket's network namespace (older kernels): the
// guarded port numbers are root's in every namespace of the cgroup.
SEC("cgroup_skb/ingress")
int zelk_udp_in_all(struct __sk_buff* skb) { return datagram_kept(skb); }

char LICENSE[] SEC("license") = "GPL";
