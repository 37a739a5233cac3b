// The kernel side of the port guard: a bind refusal for every uid but root and a steering of incoming TCP
// connections to the service's own sockets, both keyed by the map of guarded ports.
#include <linux/bpf.h>
#include <linux/in.h>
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
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, ZELK_GUARD_MAX_PORTS);
  __type(key, __u16);  // host byte order
  __type(value, struct zelk_guard_rule);
} zelk_ports SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct zelk_guard_config);
} zelk_config SEC(".maps");

static __always_inline int takes(const struct zelk_guard_target* t, const struct bpf_sk_lookup* ctx) {
  if (ctx->family == 2 /* AF_INET */) {
    if (!(t->kind & ZELK_TAKES_V4)) return 0;
    return (t->kind & ZELK_V4_ANY) || t->ip4 == ctx->local_ip4;
  }
  if (!(t->kind & ZELK_TAKES_V6)) return 0;
  if (t->kind & ZELK_V6_ANY) return 1;
  return t->ip6[0] == ctx->local_ip6[0] && t->ip6[1] == ctx->local_ip6[1] && t->ip6[2] == ctx->local_ip6[2] &&
         t->ip6[3] == ctx->local_ip6[3];
}

SEC("sk_lookup")
int zelk_steer(struct bpf_sk_lookup* ctx) {
  if (ctx->protocol != IPPROTO_TCP) return SK_PASS;
  __u16 port = ctx->local_port;
  const struct zelk_guard_rule* rule = bpf_map_lookup_elem(&zelk_ports, &port);
  if (!rule) return SK_PASS;
#pragma unroll
  for (int i = 0; i < ZELK_GUARD_TARGETS; ++i) {
    const struct zelk_guard_target* t = &rule->targets[i];
    if (!t->kind || !takes(t, ctx)) continue;
    __u32 slot = t->slot;
    struct bpf_sock* sk = bpf_map_lookup_elem(&zelk_socks, &slot);
    if (!sk) continue;
    // No reuseport pick: the socket chosen here is the one that answers, whatever group it sits in.
    long err = bpf_sk_assign(ctx, sk, BPF_SK_LOOKUP_F_NO_REUSEPORT);
    bpf_sk_release(sk);
    if (!err) return SK_PASS;
  }
  // A guarded port with no socket of the service for this address (between two service processes, or an
  // address it does not serve) takes no connection at all rather than reach whoever else listens there.
  return SK_DROP;
}

static __always_inline int bind_allowed(struct bpf_sock_addr* ctx) {
  __u16 port = bpf_ntohs((__u16)ctx->user_port);
  if (!bpf_map_lookup_elem(&zelk_ports, &port)) return 1;
  if ((__u32)bpf_get_current_uid_gid() == 0) return 1;
  __u32 zero = 0;
  const struct zelk_guard_config* config = bpf_map_lookup_elem(&zelk_config, &zero);
  // Containers have network namespaces, and ports, of their own.
  if (config && config->netns_cookie != bpf_get_netns_cookie(ctx)) return 1;
  return 0;
}

SEC("cgroup/bind4")
int zelk_bind4(struct bpf_sock_addr* ctx) { return bind_allowed(ctx); }

SEC("cgroup/bind6")
int zelk_bind6(struct bpf_sock_addr* ctx) { return bind_allowed(ctx); }

char LICENSE[] SEC("license") = "GPL";
