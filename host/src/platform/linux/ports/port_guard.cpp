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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "guard_folder.hpp"
#include "guard_links.hpp"
#include "port_guard_maps.h"
#include "reserved_ports.hpp"
#include "conn/listener.hpp"
#include "log/log.hpp"
#include "zelk/cat.hpp"
#include "zelk/descriptor.hpp"

namespace zelk::platform {
namespace {

constexpr const char* kSystemBpffs = "/sys/fs/bpf";
constexpr const char* kSystemPins = "/sys/fs/bpf/zelkremote";
constexpr const char* kTarget = "zelk_host::platform";
// Beside a generation's record of reserved ports: the list as its guard last left it.
constexpr const char* kSeenPin = "reserved-seen";

static_assert(ZELK_STEERED_FIRST == conn::kSteeredFirst && ZELK_STEERED_LAST == conn::kSteeredLast);

using Fd = Descriptor;

Error fail(int err, std::string what) { return Error::from_errno(err, std::move(what)); }

bool on_bpffs(const std::string& path) {
  struct statfs st{};
  return ::statfs(path.c_str(), &st) == 0 && static_cast<unsigned long>(st.f_type) == BPF_FS_MAGIC;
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
    if (bpf_map_lookup_elem(ports_.fd(), &zero, &all) == 0) reserved_.reserve(set_of(all));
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
    if (ports_ && reserved_ && bpf_map_lookup_elem(ports_.fd(), &zero, &all) == 0) reserved_.reserve(set_of(all));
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

  // What a guard of any layout left pinned here put on the reserved list and may still take off it, as its
  // records say, those in a folder moved aside for its mode or owner included: a record root pinned is
  // the guard's own wherever it sits now, and without it remove() would leave the guard's entries on the
  // list. A record whose guard last saw another list than `listed` is none: someone has rewritten the
  // list since, and what it kept is theirs.
  static PortSet records_in(const guard::PinsFolder& folder, const std::optional<PortSet>& listed) {
    PortSet ours;
    for (const auto& dir : folder.pin_folders()) {
      const Fd record = guard::PinsFolder::root_pin(dir.fd(), "reserved");
      if (!record) continue;
      const PortSet recorded = pinned_record(cat("/proc/self/fd/", record.fd()));
      const Fd seen = guard::PinsFolder::root_pin(dir.fd(), kSeenPin);
      ours |= listed ? still_ours(recorded, seen ? pinned_seen(cat("/proc/self/fd/", seen.fd())) : std::nullopt, *listed)
                     : recorded;
    }
    return ours;
  }

  static std::optional<PortSet> listed_now() {
    auto listed = read_reserved();
    return listed ? std::optional<PortSet>(*listed) : std::nullopt;
  }

  // The guard out of force and its pins gone, whatever layout or state they are in, and the ports it had
  // put on the reserved list taken off again once nothing holds them.
  Status take_out() const {
    Status result;
    auto here = guard::here(cgroup_path());
    if (here) result = guard::detach_in_force(*here);
    else result = std::move(here).error();
    auto folder = guard::PinsFolder::existing(pins_folder());
    if (!folder) return result ? std::move(folder).error() : std::move(result);
    const PortSet ours = records_in(*folder, listed_now());
    if (auto s = folder->remove_all(); !s && result) result = std::move(s).error().context(cat(pins_folder(), " tümüyle kaldırılamadı"));
    if (auto s = unreserve(ours); !s)
      ZLOG_WARN(kTarget, "korunan portlar ayrılmış portlar listesinden çıkarılamadı: ", s.error().chain());
    return result;
  }

  Status open_inner(const zelk_guard_ports& ports) {
    reset_maps();
#ifdef ZELK_TEST_HOOKS
    if (off_) return fail(EPERM, "çekirdek programları reddetti (test)");
#endif
    auto here = guard::here(cgroup_path());
    if (!here) return std::move(here).error();
    // Whatever happens below, the references this holds to the guard in force go with this call: it is
    // in force through its own pins by then, or replaced, or taken out with the rest.
    struct Release {
      std::vector<Fd>& held;
      ~Release() { held.clear(); }
    } release{superseded_};
    auto s = open_in(*here, ports);
    if (!s) {
      reset_maps();
      // A guard left in force here would drop every connection to the ports with no socket of the
      // service's to steer to: it goes, so the service holds the ports without it.
      if (auto out = take_out(); !out) return std::move(s).error().context(out.error().chain());
    }
    return s;
  }

  // The newest generation pinned that is a whole guard in force here is taken up; where there is none, a
  // new guard is put in force in a generation of its own. Only then is anything else let go: every other
  // link of the guard's programs here, every other pin, whatever was moved out of the way. A kill at any
  // moment leaves the old guard or the new one pinned and whole.
  Status open_in(const guard::Here& here, const zelk_guard_ports& ports) {
    if (places_.pins.empty() && !on_bpffs(kSystemBpffs)) {
      // systemd mounts it at boot; a system without it gets it here, root-only as systemd makes it.
      if (::mount("bpf", kSystemBpffs, "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") != 0)
        return fail(errno, cat(kSystemBpffs, " üzerine bpffs bağlanamadı"));
    }
    // Pins in a folder that is moved aside below may be taken from under it: the guard in force stays so
    // through this process's references until the next one is.
    (void)guard::detach_in_force(here, {}, &superseded_);
    auto folder = guard::PinsFolder::open(pins_folder());
    if (!folder) return std::move(folder).error();

    std::vector<std::pair<unsigned long, std::string>> generations;
    for (const auto& name : folder->names())
      if (unsigned long n = 0; guard::generation(name, &n)) generations.emplace_back(n, name);
    std::sort(generations.rbegin(), generations.rend());

    std::optional<guard::InForce> in_force;
    std::string kept, why;
    for (const auto& [n, name] : generations) {
      auto t = guard::take_up(*folder, name, here);
      if (t) {
        in_force = std::move(*t);
        kept = name;
        break;
      }
      if (why.empty()) why = t.error().chain();
    }
    if (in_force) {
      // The ports asked for are added to those held, in one write that keeps every bit already set.
      const __u32 zero = 0;
      zelk_guard_ports held{};
      const int map = in_force->maps.ports.fd();
      if (bpf_map_lookup_elem(map, &zero, &held) != 0) return fail(errno, "korunan bağlantı noktaları okunamadı");
      for (std::size_t i = 0; i < sizeof held.held; ++i) held.held[i] |= ports.held[i];
      if (bpf_map_update_elem(map, &zero, &held, BPF_ANY) != 0) return fail(errno, "korunan bağlantı noktaları yazılamadı");
    } else {
      kept = guard::generation_name(generations.empty() ? 1 : generations.front().first + 1);
      // A guard replaced hands on its record of the reserved ports.
      auto made = guard::put_in_force(*folder, kept, here, ports, bits_of(records_in(*folder, listed_now())));
      if (!made) return std::move(made).error();
      in_force = std::move(*made);
      if (!generations.empty() || !why.empty())
        ZLOG_INFO(kTarget, "sabitlenmiş koruma devralınmadı, yenisi kondu: ", why.empty() ? "eksik" : why);
    }
    if (!in_force->real_uid.empty() && !said_real_uid_) {
      said_real_uid_ = true;
      ZLOG_WARN(kTarget, "bağlama programları süreçlerin etkin kullanıcı kimliğini okuyamıyor, gerçek kimliklerine bakıyor "
                "(root olarak çalışan set-user-ID yardımcıları da reddedilir): ", in_force->real_uid);
    }
    ports_ = std::move(in_force->maps.ports);
    rules_ = std::move(in_force->maps.rules);
    socks_ = std::move(in_force->maps.socks);
    config_ = std::move(in_force->maps.config);
    auto seen = seen_list(folder->at(cat(kept, "/", kSeenPin)));
    if (!seen) ZLOG_WARN(kTarget, "ayrılmış portlar listesinin son hâli sabitlenemedi: ", seen.error().chain());
    reserved_.use(std::move(in_force->maps.reserved), seen ? std::move(*seen) : Fd());

    if (auto s = guard::detach_in_force(here, in_force->links); !s)
      ZLOG_WARN(kTarget, "eski korumanın bağları ayrılamadı: ", s.error().chain());
    for (const auto& name : folder->names()) {
      if (name == kept) continue;
      if (auto s = folder->remove(name); !s) ZLOG_WARN(kTarget, "eski koruma kaldırılamadı: ", s.error().chain());
    }
    if (auto s = folder->remove_aside(); !s) ZLOG_WARN(kTarget, "kenara alınan kaldırılamadı: ", s.error().chain());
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
    reserved_.reserve(wanted_ports);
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
    return {};
  }

  PortGuardPlaces places_;
  [[maybe_unused]] bool off_ = false;
  Fd ports_, rules_, socks_, config_;
  ReservedRecord reserved_;
  // A guard whose pins could not be trusted, held in force only while its replacement is put in.
  std::vector<Fd> superseded_;
  bool said_real_uid_ = false;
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
