#include "guard_links.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <string_view>

#include "port_guard.skel.h"
#include "port_guard_real_uid.skel.h"
#include "zelk/cat.hpp"

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace zelk::platform::guard {
namespace {

using Fd = Descriptor;

// The pins, by name in a generation's folder. The maps come first and the links last, so a generation a
// crash left half made never holds a link without the maps it works on.
constexpr std::array<const char*, 5> kMapPins{"ports", "rules", "socks", "config", "reserved"};
constexpr std::array<const char*, 6> kLinkPins{"steer", "bind4", "bind6", "post_bind4", "post_bind6", "udp_in"};
// Where each link is attached, in the order of kLinkPins.
constexpr std::array<bpf_attach_type, 6> kAttachTypes{BPF_SK_LOOKUP,           BPF_CGROUP_INET4_BIND,
                                                      BPF_CGROUP_INET6_BIND,   BPF_CGROUP_INET4_POST_BIND,
                                                      BPF_CGROUP_INET6_POST_BIND, BPF_CGROUP_INET_INGRESS};
// Every program of the guard is named so, whatever build loaded it.
constexpr std::string_view kProgramPrefix = "zelk_";

struct SkelDeleter {
  void operator()(port_guard_bpf* s) const { port_guard_bpf__destroy(s); }
};
using Skel = std::unique_ptr<port_guard_bpf, SkelDeleter>;

// libbpf returns -errno or sets errno depending on the call; this reads whichever it left.
int err_of(long ret) { return ret < 0 ? static_cast<int>(-ret) : (errno ? errno : EINVAL); }

Error fail(int err, std::string what) { return Error::from_errno(err, std::move(what)); }

std::array<bpf_map*, 5> maps_of(port_guard_bpf& s) {
  return {s.maps.zelk_ports, s.maps.zelk_rules, s.maps.zelk_socks, s.maps.zelk_config, s.maps.zelk_reserved};
}

// The programs opened: those that read the effective uid, or (`real_uid`) the build of the same programs
// that reads the real uid, whose maps and programs have the same names, so one skeleton holds either.
Skel open_programs(bool real_uid) {
  Skel s(static_cast<port_guard_bpf*>(std::calloc(1, sizeof(port_guard_bpf))));
  if (!s) {
    errno = ENOMEM;
    return s;
  }
  if (int r = port_guard_bpf__create_skeleton(s.get()); r != 0) {
    errno = -r;
    return {};
  }
  if (real_uid) s->skeleton->data = const_cast<void*>(port_guard_real_uid_bpf__elf_bytes(&s->skeleton->data_sz));
  bpf_object_open_opts opts{};
  opts.sz = sizeof opts;
#ifdef ZELK_TEST_HOOKS
  // A kernel without BTF, as tests make it: the BTF the programs are fitted to is a file that is not there.
  if (const char* btf = std::getenv("ZELK_TEST_PORT_GUARD_BTF"); btf && *btf && !real_uid) opts.btf_custom_path = btf;
#endif
  if (int r = bpf_object__open_skeleton(s->skeleton, &opts); r != 0) {
    errno = -r;
    return {};
  }
  return s;
}

// The programs loaded, each skeleton made `ready` first (the datagram program chosen, pinned maps taken
// over): those that read the effective uid, else, where this kernel does not load them (no BTF to fit their
// reads of the credentials to), those that read the real uid, with `real_uid` saying why.
Result<Skel> load_programs(const std::function<Status(port_guard_bpf&)>& ready, std::string& real_uid) {
  std::string why;
  for (const bool real : {false, true}) {
    Skel skel = open_programs(real);
    if (!skel) return fail(errno, "BPF nesnesi açılamadı");
    if (auto s = ready(*skel); !s) return std::move(s).error();
    const int r = port_guard_bpf__load(skel.get());
    if (r == 0) {
      real_uid = why;
      return skel;
    }
    Error e = fail(err_of(r), "BPF programları yüklenemedi");
    if (real) return e;
    why = e.chain();
  }
  return Error("BPF programları yüklenemedi");
}

// Which of the two datagram programs this kernel takes: the one that leaves other network namespaces'
// sockets alone where the kernel tells it a socket's namespace. Only that one is loaded.
void choose_udp_program(port_guard_bpf& s) {
  const bool netns_known = libbpf_probe_bpf_helper(BPF_PROG_TYPE_CGROUP_SKB, BPF_FUNC_get_netns_cookie, nullptr) == 1;
  bpf_program__set_autoload(s.progs.zelk_udp_in, netns_known);
  bpf_program__set_autoload(s.progs.zelk_udp_in_all, !netns_known);
}

bool udp_in_netns(const port_guard_bpf& s) { return bpf_program__autoload(s.progs.zelk_udp_in); }

// The programs and their links in the order of kLinkPins, the datagram program the one chosen.
std::array<bpf_program*, 6> progs_of(port_guard_bpf& s) {
  bpf_program* udp = udp_in_netns(s) ? s.progs.zelk_udp_in : s.progs.zelk_udp_in_all;
  return {s.progs.zelk_steer, s.progs.zelk_bind4, s.progs.zelk_bind6, s.progs.zelk_post_bind4, s.progs.zelk_post_bind6, udp};
}
std::array<bpf_link**, 6> links_of(port_guard_bpf& s) {
  bpf_link** udp = udp_in_netns(s) ? &s.links.zelk_udp_in : &s.links.zelk_udp_in_all;
  return {&s.links.zelk_steer,      &s.links.zelk_bind4,      &s.links.zelk_bind6,
          &s.links.zelk_post_bind4, &s.links.zelk_post_bind6, udp};
}

// What kind of kernel object a descriptor names ("map", "link"), as the kernel describes it: a pin is
// opened by name, and its name proves nothing.
bool is_kind(int fd, std::string_view kind) {
  std::ifstream info(cat("/proc/self/fdinfo/", fd));
  const std::string key = cat(kind, "_type:");
  for (std::string line; std::getline(info, line);)
    if (line.starts_with(key)) return true;
  return false;
}

// Whether a pinned map is of the shape this build's programs were compiled against.
bool same_shape(const bpf_map& ours, int pinned) {
  bpf_map_info info{};
  __u32 len = sizeof info;
  if (!is_kind(pinned, "map") || bpf_obj_get_info_by_fd(pinned, &info, &len) != 0) return false;
  return info.type == bpf_map__type(&ours) && info.key_size == bpf_map__key_size(&ours) &&
         info.value_size == bpf_map__value_size(&ours) && info.max_entries == bpf_map__max_entries(&ours);
}

Result<std::uint32_t> map_id(int fd) {
  bpf_map_info info{};
  __u32 len = sizeof info;
  if (int r = bpf_obj_get_info_by_fd(fd, &info, &len); r != 0) return fail(err_of(r), "haritanın bilgisi");
  return info.id;
}

Result<bpf_link_info> link_info(int fd) {
  bpf_link_info info{};
  __u32 len = sizeof info;
  if (int r = bpf_obj_get_info_by_fd(fd, &info, &len); r != 0) return fail(err_of(r), "bağın bilgisi");
  return info;
}

// Whether a link is attached here, where the guard's link of that name belongs. A detached link keeps
// its type but names no namespace or cgroup any more.
bool attached_here(const bpf_link_info& info, std::size_t which, const Here& here) {
  if (which == 0)
    return info.type == BPF_LINK_TYPE_NETNS && info.netns.netns_ino == here.netns_ino &&
           info.netns.attach_type == kAttachTypes[which];
  return info.type == BPF_LINK_TYPE_CGROUP && here.cgroup_id != 0 && info.cgroup.cgroup_id == here.cgroup_id &&
         info.cgroup.attach_type == kAttachTypes[which];
}

// Whether the program a link runs is this build's, working on the maps given: an older build's program,
// or one of the same code on another guard's maps, is not.
bool runs_ours(int link_fd, int ours_fd, const std::set<std::uint32_t>& maps) {
  auto info = link_info(link_fd);
  if (!info) return false;
  Fd attached(bpf_prog_get_fd_by_id(info->prog_id));
  if (!attached) return false;
  std::array<__u32, 16> ids{};
  bpf_prog_info theirs{};
  theirs.nr_map_ids = ids.size();
  theirs.map_ids = reinterpret_cast<__u64>(ids.data());
  __u32 len = sizeof theirs;
  bpf_prog_info mine{};
  __u32 mine_len = sizeof mine;
  if (bpf_obj_get_info_by_fd(attached.fd(), &theirs, &len) != 0 || bpf_obj_get_info_by_fd(ours_fd, &mine, &mine_len) != 0)
    return false;
  if (theirs.nr_map_ids > ids.size() || std::memcmp(theirs.tag, mine.tag, sizeof mine.tag) != 0) return false;
  return std::all_of(ids.begin(), ids.begin() + theirs.nr_map_ids, [&](__u32 id) { return maps.count(id) != 0; });
}

Result<Maps> dup_maps(port_guard_bpf& s) {
  auto dup = [](bpf_map* m) { return Fd(::fcntl(bpf_map__fd(m), F_DUPFD_CLOEXEC, 3)); };
  Maps m{dup(s.maps.zelk_ports), dup(s.maps.zelk_rules), dup(s.maps.zelk_socks), dup(s.maps.zelk_config),
         dup(s.maps.zelk_reserved)};
  if (!m.ports || !m.rules || !m.socks || !m.config || !m.reserved) return fail(errno, "dup");
  return m;
}

Result<std::set<std::uint32_t>> ids_of(port_guard_bpf& s) {
  std::set<std::uint32_t> ids;
  for (bpf_link** l : links_of(s)) {
    auto info = link_info(bpf_link__fd(*l));
    if (!info) return std::move(info).error();
    ids.insert(info->id);
  }
  return ids;
}

}  // namespace

Result<Here> here(std::string cgroup) {
  Here h;
  struct stat ns{};
  if (::stat("/proc/self/ns/net", &ns) != 0) return fail(errno, "/proc/self/ns/net");
  h.netns_ino = ns.st_ino;
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return fail(errno, "socket");
  socklen_t len = sizeof h.netns_cookie;
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_NETNS_COOKIE, &h.netns_cookie, &len) != 0)
    return fail(errno, "ağ ad alanının çerezi (SO_NETNS_COOKIE)");
  struct stat cg{};
  if (!cgroup.empty() && ::stat(cgroup.c_str(), &cg) == 0) {
    h.cgroup = std::move(cgroup);
    h.cgroup_id = cg.st_ino;  // a cgroup v2 folder's inode number is the cgroup's id
  }
  return h;
}

bool generation(const std::string& name, unsigned long* number) {
  if (name.size() < 2 || name.size() > 10 || name[0] != 'g' || name[1] == '0') return false;
  if (!std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (number) *number = std::stoul(name.substr(1));
  return true;
}

std::string generation_name(unsigned long number) { return cat("g", number); }

Result<InForce> take_up(const PinsFolder& folder, const std::string& gen, const Here& here) {
  if (!folder.root_folder(gen)) return Error(cat(folder.shown(gen), " yalnızca root'un klasörü değil"));
  std::vector<Fd> links;
  std::set<std::uint32_t> link_ids;
  for (std::size_t i = 0; i < kLinkPins.size(); ++i) {
    const std::string name = cat(gen, "/", kLinkPins[i]);
    Fd fd(bpf_obj_get(folder.at(name).c_str()));
    if (!fd) return fail(errno, folder.shown(name));
    if (!is_kind(fd.fd(), "link")) return Error(cat(folder.shown(name), " bir bağ değil"));
    auto info = link_info(fd.fd());
    if (!info) return std::move(info).error();
    if (!attached_here(*info, i, here)) return Error(cat(folder.shown(name), " burada bağlı değil"));
    link_ids.insert(info->id);
    links.push_back(std::move(fd));
  }

  std::set<std::uint32_t> map_ids;
  auto take_maps = [&](port_guard_bpf& skel) -> Status {
    choose_udp_program(skel);
    map_ids.clear();
    const auto maps = maps_of(skel);
    for (std::size_t i = 0; i < kMapPins.size(); ++i) {
      const std::string name = cat(gen, "/", kMapPins[i]);
      Fd fd(bpf_obj_get(folder.at(name).c_str()));
      if (!fd) return fail(errno, folder.shown(name));
      // libbpf takes a map of any shape here, and the verifier checks only the sizes a program reads.
      if (!same_shape(*maps[i], fd.fd())) return Error(cat(folder.shown(name), " bu sürümün haritası değil"));
      auto id = map_id(fd.fd());
      if (!id) return std::move(id).error();
      map_ids.insert(*id);
      if (int r = bpf_map__reuse_fd(maps[i], fd.fd()); r != 0) return fail(err_of(r), folder.shown(name));
    }
    const __u32 zero = 0;
    zelk_guard_config config{};
    if (bpf_map_lookup_elem(bpf_map__fd(skel.maps.zelk_config), &zero, &config) != 0 ||
        config.netns_cookie != here.netns_cookie)
      return Error(cat(folder.shown(gen), " başka bir ağ ad alanının korumasıdır"));
    return {};
  };
  std::string real_uid;
  auto skel = load_programs(take_maps, real_uid);
  if (!skel) return std::move(skel).error();
  const auto progs = progs_of(**skel);
  for (std::size_t i = 0; i < links.size(); ++i) {
    const int ours = bpf_program__fd(progs[i]);
    // Another build's program gives way to this one's in one step; the link never lets go meanwhile.
    if (!runs_ours(links[i].fd(), ours, map_ids)) {
      if (int r = bpf_link_update(links[i].fd(), ours, nullptr); r != 0)
        return fail(err_of(r), cat(kLinkPins[i], " programı yenilenemedi"));
    }
  }
  auto m = dup_maps(**skel);
  if (!m) return std::move(m).error();
  return InForce{std::move(*m), std::move(link_ids), std::move(real_uid)};
}

Result<InForce> put_in_force(const PinsFolder& folder, const std::string& gen, const Here& here,
                             const zelk_guard_ports& ports, const zelk_guard_ports& record) {
  if (here.cgroup_id == 0) return Error("cgroup v2 bağlı değil");
  std::string real_uid;
  auto loaded = load_programs(
      [](port_guard_bpf& s) {
        choose_udp_program(s);
        return Status();
      },
      real_uid);
  if (!loaded) return std::move(loaded).error();
  Skel skel = std::move(*loaded);

  const __u32 zero = 0;
  if (bpf_map_update_elem(bpf_map__fd(skel->maps.zelk_reserved), &zero, &record, BPF_ANY) != 0)
    return fail(errno, "ayrılan portların kaydı yazılamadı");
  const zelk_guard_config config{.netns_cookie = here.netns_cookie};
  if (bpf_map_update_elem(bpf_map__fd(skel->maps.zelk_config), &zero, &config, BPF_ANY) != 0)
    return fail(errno, "ayar haritası");
  if (bpf_map_update_elem(bpf_map__fd(skel->maps.zelk_ports), &zero, &ports, BPF_ANY) != 0)
    return fail(errno, "korunan bağlantı noktaları yazılamadı");

  Fd netns(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!netns) return fail(errno, "/proc/self/ns/net");
  Fd cg(::open(here.cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cg) return fail(errno, here.cgroup);
  // Each link goes to the skeleton as it is made, so a later step that fails destroys it with the rest:
  // unpinned, it is detached then.
  const auto progs = progs_of(*skel);
  const auto links = links_of(*skel);
  *links[0] = bpf_program__attach_netns(progs[0], netns.fd());
  if (!*links[0]) return fail(errno, "sk_lookup programı ağ ad alanına bağlanamadı");
  for (std::size_t i = 1; i < links.size(); ++i) {
    *links[i] = bpf_program__attach_cgroup(progs[i], cg.fd());
    if (!*links[i]) return fail(errno, cat(kLinkPins[i], " programı ", here.cgroup, " cgroup'una bağlanamadı"));
  }
  auto ids = ids_of(*skel);
  if (!ids) return std::move(ids).error();

  // Pinned in a generation of its own, beside the guard in force, which stays so until this one is.
  if (auto s = folder.make_folder(gen); !s) return std::move(s).error();
  auto pin_all = [&]() -> Status {
    const auto maps = maps_of(*skel);
    for (std::size_t i = 0; i < kMapPins.size(); ++i) {
      const std::string name = cat(gen, "/", kMapPins[i]);
      if (bpf_obj_pin(bpf_map__fd(maps[i]), folder.at(name).c_str()) != 0) return fail(errno, folder.shown(name));
    }
    for (std::size_t i = 0; i < kLinkPins.size(); ++i) {
      const std::string name = cat(gen, "/", kLinkPins[i]);
      if (int r = bpf_link__pin(*links[i], folder.at(name).c_str()); r != 0) return fail(err_of(r), folder.shown(name));
    }
    return {};
  };
  if (auto s = pin_all(); !s) {
    (void)folder.remove(gen);
    return std::move(s).error();
  }
  auto m = dup_maps(*skel);
  if (!m) return std::move(m).error();
  return InForce{std::move(*m), std::move(*ids), std::move(real_uid)};
}

Status detach_in_force(const Here& here, const std::set<std::uint32_t>& keep, std::vector<Fd>* hold) {
  Status result;
  for (__u32 id = 0;;) {
    if (int r = bpf_link_get_next_id(id, &id); r != 0) {
      if (err_of(r) != ENOENT) result = fail(err_of(r), "bağların listesi");
      break;
    }
    if (keep.count(id)) continue;
    Fd link(bpf_link_get_fd_by_id(id));
    if (!link) continue;  // gone meanwhile
    bpf_link_info info{};
    __u32 len = sizeof info;
    if (bpf_obj_get_info_by_fd(link.fd(), &info, &len) != 0) continue;
    const bool on_here = (info.type == BPF_LINK_TYPE_NETNS && info.netns.netns_ino == here.netns_ino) ||
                         (here.cgroup_id != 0 && info.type == BPF_LINK_TYPE_CGROUP && info.cgroup.cgroup_id == here.cgroup_id);
    if (!on_here) continue;
    Fd prog(bpf_prog_get_fd_by_id(info.prog_id));
    bpf_prog_info pinfo{};
    __u32 plen = sizeof pinfo;
    if (!prog || bpf_obj_get_info_by_fd(prog.fd(), &pinfo, &plen) != 0) continue;
    if (!std::string_view(pinfo.name).starts_with(kProgramPrefix)) continue;
    if (hold) {
      hold->push_back(std::move(link));
      continue;
    }
    if (int r = bpf_link_detach(link.fd()); r != 0 && result) result = fail(err_of(r), cat("bağ ", id));
  }
  return result;
}

}  // namespace zelk::platform::guard
