#include "platform/port_guard.hpp"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "port_guard.skel.h"
#include "port_guard_maps.h"
#include "reserved_ports.hpp"
#include "conn/listener.hpp"
#include "log/log.hpp"
#include "zelk/cat.hpp"
#include "zelk/descriptor.hpp"

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace zelk::platform {
namespace {

constexpr const char* kSystemBpffs = "/sys/fs/bpf";
constexpr const char* kSystemPins = "/sys/fs/bpf/zelkremote";
constexpr const char* kTarget = "zelk_host::platform";

// The pins, by name in the guard's folder. The maps come first and the links last, so a folder a crash left
// half made never holds a link without the maps it works on.
constexpr std::array<const char*, 5> kMapPins{"ports", "rules", "socks", "config", "reserved"};
constexpr std::array<const char*, 6> kLinkPins{"steer", "bind4", "bind6", "post_bind4", "post_bind6", "udp_in"};
// Every program of the guard is named so, whatever build loaded it.
constexpr std::string_view kProgramPrefix = "zelk_";

static_assert(ZELK_STEERED_FIRST == conn::kSteeredFirst && ZELK_STEERED_LAST == conn::kSteeredLast);

using Fd = Descriptor;

struct SkelDeleter {
  void operator()(port_guard_bpf* s) const { port_guard_bpf__destroy(s); }
};
using Skel = std::unique_ptr<port_guard_bpf, SkelDeleter>;

// libbpf returns -errno or sets errno depending on the call; this reads whichever it left.
int err_of(long ret) { return ret < 0 ? static_cast<int>(-ret) : (errno ? errno : EINVAL); }

Error fail(int err, std::string what) { return Error::from_errno(err, std::move(what)); }

bool on_bpffs(const std::string& path) {
  struct statfs st{};
  return ::statfs(path.c_str(), &st) == 0 && static_cast<unsigned long>(st.f_type) == BPF_FS_MAGIC;
}

std::string pin(const std::string& folder, const char* name) { return folder + "/" + name; }

// The host's network namespace as the kernel programs see it.
Result<std::uint64_t> netns_cookie() {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return fail(errno, "socket");
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0)
    return fail(errno, "ağ ad alanının çerezi (SO_NETNS_COOKIE)");
  return cookie;
}

Result<std::array<std::uint8_t, BPF_TAG_SIZE>> prog_tag(int prog_fd) {
  bpf_prog_info info{};
  __u32 len = sizeof info;
  if (int r = bpf_obj_get_info_by_fd(prog_fd, &info, &len); r != 0) return fail(err_of(r), "programın bilgisi");
  std::array<std::uint8_t, BPF_TAG_SIZE> tag{};
  std::memcpy(tag.data(), info.tag, tag.size());
  return tag;
}

Result<std::uint32_t> link_prog_id(int link_fd) {
  bpf_link_info info{};
  __u32 len = sizeof info;
  if (int r = bpf_obj_get_info_by_fd(link_fd, &info, &len); r != 0) return fail(err_of(r), "bağın bilgisi");
  return info.prog_id;
}

// Whether a pinned map is of the shape this build's programs were compiled against.
bool same_shape(const bpf_map& ours, int pinned) {
  bpf_map_info info{};
  __u32 len = sizeof info;
  if (bpf_obj_get_info_by_fd(pinned, &info, &len) != 0) return false;
  return info.type == bpf_map__type(&ours) && info.key_size == bpf_map__key_size(&ours) &&
         info.value_size == bpf_map__value_size(&ours) && info.max_entries == bpf_map__max_entries(&ours);
}

// Which of the two datagram programs this kernel takes: the one that leaves other network namespaces'
// sockets alone where the kernel tells it a socket's namespace. Only that one is loaded.
void choose_udp_program(port_guard_bpf& skel) {
  const bool netns_known = libbpf_probe_bpf_helper(BPF_PROG_TYPE_CGROUP_SKB, BPF_FUNC_get_netns_cookie, nullptr) == 1;
  bpf_program__set_autoload(skel.progs.zelk_udp_in, netns_known);
  bpf_program__set_autoload(skel.progs.zelk_udp_in_all, !netns_known);
}

bpf_program* udp_program(const port_guard_bpf& skel) {
  return bpf_program__autoload(skel.progs.zelk_udp_in) ? skel.progs.zelk_udp_in : skel.progs.zelk_udp_in_all;
}

// What one listening socket answers for, worked out from the socket itself.
Result<zelk_guard_target> target_of(int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return fail(errno, "SO_TYPE");
  len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) return fail(errno, "SO_ACCEPTCONN");
  if (type != SOCK_STREAM || !listening) return Error("dinleyen bir TCP soketi değil");
  sockaddr_storage ss{};
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(errno, "getsockname");
  zelk_guard_target t{};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    t.kind = ZELK_TAKES_V4;
    if (a.sin_addr.s_addr == htonl(INADDR_ANY)) t.kind |= ZELK_V4_ANY;
    t.ip4 = a.sin_addr.s_addr;
    return t;
  }
  if (ss.ss_family != AF_INET6) return Error("IPv4 ya da IPv6 soketi değil");
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  int v6only = 0;
  len = sizeof v6only;
  if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) != 0) return fail(errno, "IPV6_V6ONLY");
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    t.kind = ZELK_TAKES_V4;
    std::memcpy(&t.ip4, a.sin6_addr.s6_addr + 12, 4);
    return t;
  }
  t.kind = ZELK_TAKES_V6;
  std::memcpy(t.ip6, a.sin6_addr.s6_addr, 16);
  if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) {
    t.kind |= ZELK_V6_ANY;
    // A dual-stack socket on the any address answers IPv4 too; the kernel agrees (bpf_sk_assign takes
    // an IPv6 socket for an IPv4 lookup unless it is v6only).
    if (!v6only) t.kind |= ZELK_TAKES_V4 | ZELK_V4_ANY;
  }
  return t;
}

Result<zelk_guard_ports> held_bits(std::span<const std::uint16_t> ports) {
  zelk_guard_ports held{};
  std::set<std::uint16_t> distinct;
  for (const std::uint16_t port : ports) {
    if (port == 0) return Error("bağlantı noktası 0");
    distinct.insert(port);
    held.held[port >> 3] |= static_cast<__u8>(1u << (port & 7));
  }
  if (distinct.size() > ZELK_GUARD_MAX_PORTS) return Error("çok fazla bağlantı noktası");
  return held;
}

class KernelPortGuard final : public PortGuard {
 public:
  KernelPortGuard(PortGuardPlaces places, bool off) : places_(std::move(places)), off_(off) {}

  Status open(std::span<const std::uint16_t> ports) override {
    auto held = held_bits(ports);
    if (!held) return std::move(held).error().context("bağlantı noktaları çekirdekte korunamıyor");
    if (auto s = open_inner(*held); !s) return std::move(s).error().context("bağlantı noktaları çekirdekte korunamıyor");
    // Every port held, the ones an earlier process left too, is kept from the kernel's own picks before
    // the service binds any of them.
    const __u32 zero = 0;
    zelk_guard_ports all{};
    if (bpf_map_lookup_elem(ports_.fd(), &zero, &all) == 0) reserved_.reserve(set_of(all), false);
    return {};
  }

  Status guard(std::span<const std::uint16_t> ports, std::span<const GuardedListener> listeners) override {
    if (auto s = guard_inner(ports, listeners); !s)
      return std::move(s).error().context("korunan bağlantı noktaları değiştirilemedi");
    return {};
  }

  void restore_reserved() override {
    const __u32 zero = 0;
    zelk_guard_ports all{};
    if (ports_ && reserved_ && bpf_map_lookup_elem(ports_.fd(), &zero, &all) == 0) reserved_.reserve(set_of(all), false);
  }

  Status remove() override {
    reset_maps();
#ifdef ZELK_TEST_HOOKS
    if (off_) return {};  // a test's guard that never reaches the kernel has nothing there
#endif
    if (auto s = take_out(); !s) return std::move(s).error().context("bağlantı noktalarının çekirdekteki koruması kaldırılamadı");
    return {};
  }

 private:
  std::string pins_folder() const { return places_.pins.empty() ? kSystemPins : places_.pins; }

  std::string cgroup_path() const {
    if (!places_.cgroup.empty()) return places_.cgroup;
    auto root = cgroup2_root();
    return root ? *root : std::string();
  }

  // Every link of the guard's programs in force on this network namespace or on the guard's cgroup but
  // those of `keep`, detached. Found in the kernel's own list, not through the pins, which may be gone,
  // of another layout or in a folder that cannot be trusted; another guard's (a test's, a container's)
  // sits on another namespace or cgroup and is left alone.
  // With `hold`, each is kept in force by a reference there instead, for as long as the caller keeps it.
  Status detach_in_force(const std::set<std::uint32_t>& keep = {}, std::vector<Fd>* hold = nullptr) const {
    struct stat ns{}, cg{};
    if (::stat("/proc/self/ns/net", &ns) != 0) return fail(errno, "/proc/self/ns/net");
    const std::string cgroup = cgroup_path();
    const bool have_cgroup = !cgroup.empty() && ::stat(cgroup.c_str(), &cg) == 0;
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
      const bool here = (info.type == BPF_LINK_TYPE_NETNS && info.netns.netns_ino == ns.st_ino) ||
                        (have_cgroup && info.type == BPF_LINK_TYPE_CGROUP && info.cgroup.cgroup_id == cg.st_ino);
      if (!here) continue;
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

  // The guard out of force and its pins gone, whatever state they are in, and the ports it had put on the
  // reserved list taken off again once nothing holds them (its record is believed only in a folder that
  // is root's alone).
  Status take_out() const {
    const std::string folder = pins_folder();
    const PortSet ours = check_folder(folder) ? pinned_record(pin(folder, "reserved")) : PortSet();
    Status result = detach_in_force();
    if (auto s = clear_pins(); !s && result) result = std::move(s);
    if (auto s = unreserve(ours); !s)
      ZLOG_WARN(kTarget, "korunan portlar ayrılmış portlar listesinden çıkarılamadı: ", s.error().chain());
    return result;
  }

  // The pins and their folder gone, whatever state they are in. A link stays in force while anything
  // else holds it.
  Status clear_pins() const {
    Status result;
    const std::string folder = pins_folder();
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT ? result : fail(errno, folder);
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(folder.c_str()) != 0 && errno != ENOENT && result) result = fail(errno, folder);
      return result;
    }
    // Through the folder itself, never a link in its place; a pin is unlinked, never opened.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return result ? fail(errno, folder) : std::move(result);
    auto unlink_all = [&](const auto& names) {
      for (const char* name : names)
        if (::unlinkat(dir.fd(), name, 0) != 0 && errno != ENOENT && result) result = fail(errno, pin(folder, name));
    };
    unlink_all(kLinkPins);
    unlink_all(kMapPins);
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT && result) result = fail(errno, folder);
    return result;
  }

  Status check_folder(const std::string& folder) const {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return fail(errno, folder);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
      return Error(cat(folder, " yalnızca root'un klasörü değil"));
    return {};
  }

  Status prepare_folder(const std::string& folder) {
    if (places_.pins.empty() && !on_bpffs(kSystemBpffs)) {
      // systemd mounts it at boot; a system without it gets it here, root-only as systemd makes it.
      if (::mount("bpf", kSystemBpffs, "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") != 0)
        return fail(errno, cat(kSystemBpffs, " üzerine bpffs bağlanamadı"));
    }
    const std::string parent = folder.substr(0, folder.rfind('/'));
    if (!on_bpffs(parent.empty() ? "/" : parent)) return Error(cat(parent, " bir bpffs değil"));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno, folder);
    if (auto s = check_folder(folder); !s) {
      // Nothing in a folder others own or may enter is taken up: the folder is made anew. The guard in
      // force stays so through references of this process's until the new one is, and only then goes,
      // so the ports are never free in between.
      if (auto held = detach_in_force({}, &superseded_); !held) return std::move(s).error().context(held.error().chain());
      if (auto out = clear_pins(); !out) return std::move(s).error().context(out.error().chain());
      if (::mkdir(folder.c_str(), 0700) != 0) return fail(errno, folder);
      if (auto again = check_folder(folder); !again) return again;
    }
    return {};
  }

  Status open_inner(const zelk_guard_ports& ports) {
    reset_maps();
#ifdef ZELK_TEST_HOOKS
    if (off_) return fail(EPERM, "çekirdek programları reddetti (test)");
#endif
    const std::string folder = pins_folder();
    // Whatever happens below, the superseded guard's references go with this call: it is out of force
    // by then (replaced, or taken out with the rest).
    struct Release {
      std::vector<Fd>& held;
      ~Release() { held.clear(); }
    } release{superseded_};
    auto s = prepare_folder(folder);
    if (s) s = open_in(folder, ports);
    if (!s) {
      reset_maps();
      // A guard left in force here would drop every connection to the ports with no socket of the
      // service's to steer to: it goes, so the service holds the ports without it.
      if (auto out = take_out(); !out) return std::move(s).error().context(out.error().chain());
    }
    return s;
  }

  Status open_in(const std::string& folder, const zelk_guard_ports& ports) {
    auto cookie = netns_cookie();
    if (!cookie) return std::move(cookie).error();

    Skel skel(port_guard_bpf__open());
    if (!skel) return fail(errno, "BPF nesnesi açılamadı");
    choose_udp_program(*skel);

    // Taken up when a complete guard is pinned: the maps of the running guard, and the programs only where
    // this build's differ from the attached ones.
    bool complete = true;
    std::vector<Fd> old_maps;
    for (const char* name : kMapPins) {
      Fd fd(bpf_obj_get(pin(folder, name).c_str()));
      complete = complete && fd;
      old_maps.push_back(std::move(fd));
    }
    std::vector<Fd> old_links;
    for (const char* name : kLinkPins) {
      Fd fd(bpf_obj_get(pin(folder, name).c_str()));
      complete = complete && fd;
      old_links.push_back(std::move(fd));
    }
    bpf_map* maps[] = {skel->maps.zelk_ports, skel->maps.zelk_rules, skel->maps.zelk_socks, skel->maps.zelk_config,
                       skel->maps.zelk_reserved};
    static_assert(std::size(maps) == kMapPins.size());
    // A guard replaced below hands on its record of the reserved ports.
    const PortSet carried = pinned_record(pin(folder, "reserved"));
    if (complete) {
      for (std::size_t i = 0; i < old_maps.size(); ++i) {
        // libbpf takes a map of any shape here, and the verifier checks only the sizes a program reads.
        if (!same_shape(*maps[i], old_maps[i].fd()) || bpf_map__reuse_fd(maps[i], old_maps[i].fd()) != 0) {
          complete = false;
          break;
        }
      }
    }
    if (complete) {
      if (port_guard_bpf__load(skel.get()) == 0 && take_up(*skel, old_links, ports)) return {};
      // The pinned guard does not fit this build's programs, or will not be taken up: a guard of another
      // layout, replaced below.
      reset_maps();
      skel.reset(port_guard_bpf__open());
      if (!skel) return fail(errno, "BPF nesnesi açılamadı");
      choose_udp_program(*skel);
    }
    if (int r = port_guard_bpf__load(skel.get()); r != 0) return fail(err_of(r), "BPF programları yüklenemedi");
    return put_in_force(*skel, folder, *cookie, old_links, ports, carried);
  }

  Status take_up(port_guard_bpf& skel, const std::vector<Fd>& links, const zelk_guard_ports& ports) {
    bpf_program* progs[] = {skel.progs.zelk_steer,      skel.progs.zelk_bind4,      skel.progs.zelk_bind6,
                            skel.progs.zelk_post_bind4, skel.progs.zelk_post_bind6, udp_program(skel)};
    static_assert(std::size(progs) == kLinkPins.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
      const int new_fd = bpf_program__fd(progs[i]);
      auto ours = prog_tag(new_fd);
      if (!ours) return std::move(ours).error();
      auto id = link_prog_id(links[i].fd());
      if (!id) return std::move(id).error();
      Fd attached(bpf_prog_get_fd_by_id(*id));
      if (!attached) return fail(errno, "bağlı program");
      auto theirs = prog_tag(attached.fd());
      if (!theirs) return std::move(theirs).error();
      // An older build's program gives way to this one's in one step; the link never lets go meanwhile.
      if (*ours != *theirs) {
        if (int r = bpf_link_update(links[i].fd(), new_fd, nullptr); r != 0)
          return fail(err_of(r), cat(kLinkPins[i], " programı yenilenemedi"));
      }
    }
    if (auto s = keep_maps(skel); !s) return s;
    // The ports asked for are added to those held, in one write that keeps every bit already set.
    const __u32 zero = 0;
    zelk_guard_ports held{};
    if (bpf_map_lookup_elem(ports_.fd(), &zero, &held) != 0) return fail(errno, "korunan bağlantı noktaları okunamadı");
    for (std::size_t i = 0; i < sizeof held.held; ++i) held.held[i] |= ports.held[i];
    if (bpf_map_update_elem(ports_.fd(), &zero, &held, BPF_ANY) != 0) return fail(errno, "korunan bağlantı noktaları yazılamadı");
    return {};
  }

  // A new guard: attached in full, then pinned; a step that fails leaves nothing behind (the links of
  // this object detach when it is destroyed unpinned). An older guard of another layout stays in force
  // until this one is, then goes. The ports asked for are held from the first moment it is in force.
  Status put_in_force(port_guard_bpf& skel, const std::string& folder, std::uint64_t cookie,
                      const std::vector<Fd>& old_links, const zelk_guard_ports& ports, const PortSet& carried) {
    const __u32 zero = 0;
    const zelk_guard_ports record = bits_of(carried);
    if (bpf_map_update_elem(bpf_map__fd(skel.maps.zelk_reserved), &zero, &record, BPF_ANY) != 0)
      return fail(errno, "ayrılan portların kaydı yazılamadı");
    const zelk_guard_config config{.netns_cookie = cookie};
    if (bpf_map_update_elem(bpf_map__fd(skel.maps.zelk_config), &zero, &config, BPF_ANY) != 0)
      return fail(errno, "ayar haritası");
    if (bpf_map_update_elem(bpf_map__fd(skel.maps.zelk_ports), &zero, &ports, BPF_ANY) != 0)
      return fail(errno, "korunan bağlantı noktaları yazılamadı");

    Fd netns(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!netns) return fail(errno, "/proc/self/ns/net");
    const std::string cgroup = cgroup_path();
    if (cgroup.empty()) return Error("cgroup v2 bağlı değil");
    Fd cg(::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cg) return fail(errno, cgroup);

    skel.links.zelk_steer = bpf_program__attach_netns(skel.progs.zelk_steer, netns.fd());
    if (!skel.links.zelk_steer) return fail(errno, "sk_lookup programı ağ ad alanına bağlanamadı");
    bpf_link* links[] = {skel.links.zelk_steer, nullptr, nullptr, nullptr, nullptr, nullptr};
    bpf_program* cgroup_progs[] = {skel.progs.zelk_bind4, skel.progs.zelk_bind6, skel.progs.zelk_post_bind4,
                                   skel.progs.zelk_post_bind6, udp_program(skel)};
    for (std::size_t i = 0; i < std::size(cgroup_progs); ++i) {
      links[i + 1] = bpf_program__attach_cgroup(cgroup_progs[i], cg.fd());
      if (!links[i + 1]) return fail(errno, cat(kLinkPins[i + 1], " programı ", cgroup, " cgroup'una bağlanamadı"));
    }
    skel.links.zelk_bind4 = links[1];
    skel.links.zelk_bind6 = links[2];
    skel.links.zelk_post_bind4 = links[3];
    skel.links.zelk_post_bind6 = links[4];
    (udp_program(skel) == skel.progs.zelk_udp_in ? skel.links.zelk_udp_in : skel.links.zelk_udp_in_all) = links[5];

    // The guard before this one goes, all of it: its pinned links, and any other link of its programs.
    for (const Fd& old : old_links) {
      if (old) (void)bpf_link_detach(old.fd());
    }
    std::set<std::uint32_t> ours;
    for (bpf_link* l : links) {
      bpf_link_info info{};
      __u32 len = sizeof info;
      if (bpf_obj_get_info_by_fd(bpf_link__fd(l), &info, &len) != 0) return fail(errno, "bağın bilgisi");
      ours.insert(info.id);
    }
    (void)detach_in_force(ours);
    for (const char* name : kLinkPins) (void)::unlink(pin(folder, name).c_str());
    for (const char* name : kMapPins) (void)::unlink(pin(folder, name).c_str());

    std::vector<std::string> made;
    auto undo = [&] {
      for (const auto& p : made) (void)::unlink(p.c_str());
    };
    const int map_fds[] = {bpf_map__fd(skel.maps.zelk_ports), bpf_map__fd(skel.maps.zelk_rules),
                           bpf_map__fd(skel.maps.zelk_socks), bpf_map__fd(skel.maps.zelk_config),
                           bpf_map__fd(skel.maps.zelk_reserved)};
    for (std::size_t i = 0; i < kMapPins.size(); ++i) {
      const std::string path = pin(folder, kMapPins[i]);
      if (bpf_obj_pin(map_fds[i], path.c_str()) != 0) {
        const int e = errno;
        undo();
        return fail(e, path);
      }
      made.push_back(path);
    }
    for (std::size_t i = 0; i < kLinkPins.size(); ++i) {
      const std::string path = pin(folder, kLinkPins[i]);
      if (int r = bpf_link__pin(links[i], path.c_str()); r != 0) {
        undo();
        return fail(err_of(r), path);
      }
      made.push_back(path);
    }
    return keep_maps(skel);
  }

  Status keep_maps(port_guard_bpf& skel) {
    ports_ = Fd(::fcntl(bpf_map__fd(skel.maps.zelk_ports), F_DUPFD_CLOEXEC, 3));
    rules_ = Fd(::fcntl(bpf_map__fd(skel.maps.zelk_rules), F_DUPFD_CLOEXEC, 3));
    socks_ = Fd(::fcntl(bpf_map__fd(skel.maps.zelk_socks), F_DUPFD_CLOEXEC, 3));
    config_ = Fd(::fcntl(bpf_map__fd(skel.maps.zelk_config), F_DUPFD_CLOEXEC, 3));
    reserved_.use(Fd(::fcntl(bpf_map__fd(skel.maps.zelk_reserved), F_DUPFD_CLOEXEC, 3)));
    if (!ports_ || !rules_ || !socks_ || !config_ || !reserved_) return fail(errno, "dup");
    return {};
  }

  void reset_maps() {
    ports_.reset();
    rules_.reset();
    socks_.reset();
    config_.reset();
    reserved_.reset();
  }

  Status guard_inner(std::span<const std::uint16_t> ports, std::span<const GuardedListener> listeners) {
    if (!ports_) return Error("koruma açık değil");
    if (listeners.size() > ZELK_GUARD_MAX_LISTENERS) return Error("çok fazla dinleyici");
    auto held = held_bits(ports);
    if (!held) return std::move(held).error();
    const PortSet wanted_ports = set_of(*held);
    for (const auto& l : listeners)
      if (std::find(ports.begin(), ports.end(), l.port) == ports.end())
        return Error(cat(l.port, " bağlantı noktası korunanlar arasında değil"));

    // The rules in force, read back from the kernel: they may be an earlier service process's.
    std::array<zelk_guard_rule, ZELK_GUARD_RULES> rules{};
    std::vector<std::uint32_t> in_force;
    std::set<std::uint32_t> busy;
    for (std::uint32_t i = 0; i < ZELK_GUARD_RULES; ++i) {
      if (bpf_map_lookup_elem(rules_.fd(), &i, &rules[i]) != 0) return fail(errno, "kurallar okunamadı");
      if (rules[i].live != 1) continue;
      in_force.push_back(i);
      for (const auto& t : rules[i].targets)
        if (t.kind) busy.insert(t.slot);
    }

    std::map<std::uint16_t, zelk_guard_rule> wanted;
    std::map<std::uint16_t, int> used;
    std::vector<std::uint32_t> added;
    auto drop_added = [&] {
      for (std::uint32_t slot : added) (void)bpf_map_delete_elem(socks_.fd(), &slot);
    };
    std::uint32_t slot = 0;
    for (const auto& l : listeners) {
      if (l.port == 0) return Error("bağlantı noktası 0");
      auto t = target_of(l.fd);
      if (!t) {
        drop_added();
        return std::move(t).error().context(cat(l.port, " bağlantı noktasının soketi"));
      }
      int& n = used[l.port];
      if (n == ZELK_GUARD_TARGETS || (!wanted.count(l.port) && wanted.size() == ZELK_GUARD_MAX_PORTS)) {
        drop_added();
        return Error(cat(l.port, " bağlantı noktası için çok fazla soket"));
      }
      while (busy.count(slot)) ++slot;  // SLOTS is twice the most listeners, so one is always free
      const std::uint64_t value = static_cast<std::uint64_t>(l.fd);
      if (bpf_map_update_elem(socks_.fd(), &slot, &value, BPF_ANY) != 0) {
        const int e = errno;
        drop_added();
        return fail(e, cat(l.port, " bağlantı noktasının soketi SOCKMAP'e konamadı"));
      }
      added.push_back(slot);
      t->slot = slot;
      zelk_guard_rule& rule = wanted[l.port];
      rule.port = l.port;
      rule.targets[n++] = *t;
      ++slot;
    }

    // The new rules go in places no rule in force holds (RULES is twice the most ports, so there are
    // enough): written whole while not live, then made live one by one. Only then does the set of held
    // ports change, in one write, and the old rules and sockets go. A port kept across the change has a
    // live rule and its bit set at every moment.
    std::vector<std::uint32_t> made;
    auto write = [&](std::uint32_t i, const zelk_guard_rule& r) {
      return bpf_map_update_elem(rules_.fd(), &i, &r, BPF_ANY) == 0;
    };
    auto undo = [&] {
      for (std::uint32_t i : made) {
        zelk_guard_rule r = rules[i];
        r.live = 0;
        (void)write(i, r);
      }
      drop_added();
    };
    std::uint32_t place = 0;
    std::vector<std::uint32_t> staged;
    for (auto& [port, rule] : wanted) {
      while (place < ZELK_GUARD_RULES && rules[place].live == 1) ++place;
      if (place == ZELK_GUARD_RULES) {
        drop_added();
        return Error("korunan bağlantı noktalarının kurallarına yer yok");
      }
      rule.live = 0;
      if (!write(place, rule)) {
        const int e = errno;
        drop_added();
        return fail(e, cat(port, " bağlantı noktasının kuralı"));
      }
      rules[place] = rule;
      staged.push_back(place++);
    }
    for (std::uint32_t i : staged) {
      rules[i].live = 1;
      if (!write(i, rules[i])) {
        const int e = errno;
        undo();
        return fail(e, cat(rules[i].port, " bağlantı noktasının kuralı"));
      }
      made.push_back(i);
    }
    reserved_.reserve(wanted_ports, false);
    const __u32 zero = 0;
    if (bpf_map_update_elem(ports_.fd(), &zero, &*held, BPF_ANY) != 0) {
      const int e = errno;
      undo();
      return fail(e, "korunan bağlantı noktaları yazılamadı");
    }
    for (std::uint32_t i : in_force) {
      zelk_guard_rule r = rules[i];
      r.live = 0;
      if (!write(i, r)) return fail(errno, cat(r.port, " bağlantı noktasının eski kuralı kaldırılamadı"));
    }
    for (std::uint32_t old : busy) (void)bpf_map_delete_elem(socks_.fd(), &old);
    reserved_.reserve(wanted_ports, true);
    return {};
  }

  PortGuardPlaces places_;
  [[maybe_unused]] bool off_ = false;
  Fd ports_, rules_, socks_, config_;
  ReservedRecord reserved_;
  // A guard whose pins could not be trusted, held in force only while its replacement is put in.
  std::vector<Fd> superseded_;
};

}  // namespace

Result<std::string> cgroup2_root() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
    std::string id, parent, dev, root, point, fstype;
    head >> id >> parent >> dev >> root >> point;
    tail >> fstype;
    if (fstype == "cgroup2" && root == "/") return point;
  }
  return Error("cgroup v2 bağlı değil");
}

std::unique_ptr<PortGuard> make_port_guard(PortGuardPlaces places) {
  return std::make_unique<KernelPortGuard>(std::move(places), false);
}

std::unique_ptr<PortGuard> make_port_guard() {
#ifdef ZELK_TEST_HOOKS
  // Tests point the guard at a cgroup and a bpffs of their own; a test that names neither (anything run
  // below ZELK_TEST_ROOT) never reaches the machine's root cgroup or its bpffs: the kernel "refuses".
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  PortGuardPlaces places{env("ZELK_TEST_PORT_GUARD_CGROUP"), env("ZELK_TEST_PORT_GUARD_PINS")};
  const bool redirected = !places.cgroup.empty() && !places.pins.empty();
  const bool off = env("ZELK_TEST_PORT_GUARD_OFF") == "1" || (!env("ZELK_TEST_ROOT").empty() && !redirected);
  if (redirected || off) return std::make_unique<KernelPortGuard>(std::move(places), off);
#endif
  return make_port_guard(PortGuardPlaces{});
}

}  // namespace zelk::platform
