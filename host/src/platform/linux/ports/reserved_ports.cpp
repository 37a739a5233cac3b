#include "reserved_ports.hpp"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "zelk/cat.hpp"

namespace zelk::platform {
namespace {

// The kernel's own file, for the network namespace of the process that opens it.
constexpr const char* kReservedPorts = "/proc/sys/net/ipv4/ip_local_reserved_ports";
constexpr const char* kTarget = "zelk_host::platform";
constexpr __u32 kZero = 0;

Error fail(int err, std::string what) { return Error::from_errno(err, std::move(what)); }

// The most the list's text can be: every other port listed, six characters each.
constexpr std::size_t kMostText = 1024 * 1024;

// The list's entries in the kernel's own compact form ("8080", "9000-9010").
std::vector<std::string> entries_of(const PortSet& set) {
  std::vector<std::string> out;
  for (std::size_t port = 1; port < set.size(); ++port) {
    if (!set.test(port)) continue;
    std::size_t last = port;
    while (last + 1 < set.size() && set.test(last + 1)) ++last;
    out.push_back(last > port ? cat(port, "-", last) : cat(port));
    port = last;
  }
  return out;
}

// `set` written from offset `at`. The kernel takes at most a page less one byte of a write() and reads
// each write on its own, an entry cut between two as two entries: the text goes in pieces that end on an
// entry. A write at offset 0 makes its piece the whole list and every write after it adds to the list,
// so from 0 the list becomes `set`, and from any other offset `set` joins what is there, an entry another
// writer makes meanwhile included.
Status write_list(const PortSet& set, off_t at) {
  const auto entries = entries_of(set);
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t most = page > 1 ? static_cast<std::size_t>(page - 1) : 4095;
  Descriptor f(::open(kReservedPorts, O_WRONLY | O_CLOEXEC));
  if (!f) return fail(errno, kReservedPorts);
  std::size_t next = 0;
  do {
    std::string piece;
    while (next < entries.size() && piece.size() + entries[next].size() + 2 <= most)
      piece += (piece.empty() ? "" : ",") + entries[next++];
    if (next == entries.size()) piece += '\n';
    // No kernel's page is shorter than one entry, so every piece takes at least one.
    for (std::size_t done = 0; done < piece.size();) {
      const ssize_t n = ::pwrite(f.fd(), piece.data() + done, piece.size() - done, at);
      if (n <= 0) return fail(n < 0 ? errno : EIO, kReservedPorts);
      done += static_cast<std::size_t>(n);
      at += n;
    }
  } while (next < entries.size());
  return {};
}

// Whether someone else wrote the list since a guard saw it as `seen`: anything but what was there and
// some of the ports it recorded, which its own addition made before a kill could not note.
bool rewritten(const PortSet& seen, const PortSet& listed, const PortSet& record) {
  return (seen & ~listed).any() || (listed & ~seen & ~record).any();
}

bool is_record(int fd) {
  bpf_map_info info{};
  __u32 len = sizeof info;
  return bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && info.type == BPF_MAP_TYPE_ARRAY &&
         info.key_size == sizeof(__u32) && info.value_size == sizeof(zelk_guard_ports) && info.max_entries == 1;
}

}  // namespace

PortSet set_of(const zelk_guard_ports& bits) {
  PortSet set;
  for (std::size_t port = 0; port < set.size(); ++port)
    if (bits.held[port >> 3] & (1u << (port & 7))) set.set(port);
  return set;
}

zelk_guard_ports bits_of(const PortSet& set) {
  zelk_guard_ports bits{};
  for (std::size_t port = 0; port < set.size(); ++port)
    if (set.test(port)) bits.held[port >> 3] |= static_cast<__u8>(1u << (port & 7));
  return bits;
}

Result<PortSet> read_reserved() {
  // The kernel gives the list only to a read from offset 0, as much of it as that one read has room for:
  // a buffer it does not fill holds all of it.
  std::string text;
  for (std::size_t room = 64 * 1024;; room *= 4) {
    Descriptor f(::open(kReservedPorts, O_RDONLY | O_CLOEXEC));
    if (!f) return fail(errno, kReservedPorts);
    text.assign(room, '\0');
    const ssize_t n = ::read(f.fd(), text.data(), text.size());
    if (n < 0) return fail(errno, kReservedPorts);
    if (static_cast<std::size_t>(n) < room) {
      text.resize(static_cast<std::size_t>(n));
      break;
    }
    if (room >= kMostText) return Error(cat(kReservedPorts, " beklenenden uzun"));
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Read strictly: an entry not understood is an error, never a port guessed at.
  PortSet set;
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    unsigned low = 0, high = 0;
    char dash = 0, rest = 0;
    const int n = std::sscanf(item.c_str(), "%5u%c%5u%c", &low, &dash, &high, &rest);
    if (n == 1) high = low;
    if (!(n == 1 || (n == 3 && dash == '-')) || low > high || high >= set.size() ||
        item.find_first_not_of("0123456789-") != std::string::npos)
      return Error(cat(kReservedPorts, ": anlaşılmayan girdi \"", item, "\""));
    for (unsigned port = low; port <= high; ++port) set.set(port);
  }
  return set;
}

Status write_reserved(const PortSet& set) { return write_list(set, 0); }

Status add_reserved(const PortSet& add) { return add.none() ? Status() : write_list(add, 1); }

PortSet pinned_record(const std::string& path) {
  Descriptor map(bpf_obj_get(path.c_str()));
  zelk_guard_ports bits{};
  if (!map || !is_record(map.fd()) || bpf_map_lookup_elem(map.fd(), &kZero, &bits) != 0) return {};
  return set_of(bits);
}

Result<Descriptor> seen_list(const std::string& path) {
  if (Descriptor map(bpf_obj_get(path.c_str())); map && is_record(map.fd())) return map;
  // Where there is none yet, or one of another shape: a new one, which knows of no list.
  (void)::unlink(path.c_str());
  Descriptor map(bpf_map_create(BPF_MAP_TYPE_ARRAY, "zelk_seen", sizeof(__u32), sizeof(zelk_guard_ports), 1, nullptr));
  if (!map) return fail(errno, "görülen liste için eşlem");
  if (bpf_obj_pin(map.fd(), path.c_str()) != 0) return fail(errno, "görülen liste sabitlenemedi");
  return map;
}

std::optional<PortSet> pinned_seen(const std::string& path) {
  Descriptor map(bpf_obj_get(path.c_str()));
  return map ? seen_in(map.fd()) : std::nullopt;
}

std::optional<PortSet> seen_in(int map) {
  zelk_guard_ports bits{};
  if (map < 0 || !is_record(map) || bpf_map_lookup_elem(map, &kZero, &bits) != 0) return std::nullopt;
  PortSet set = set_of(bits);
  if (!set.test(0)) return std::nullopt;
  set.reset(0);
  return set;
}

PortSet still_ours(const PortSet& record, const std::optional<PortSet>& seen, const PortSet& listed) {
  // A list rewritten by someone else since has what it kept of ours as its writer's.
  return seen && rewritten(*seen, listed, record) ? PortSet() : record;
}

Status unreserve(const PortSet& ours) {
  if (ours.none()) return {};
  auto listed = read_reserved();
  if (!listed) return std::move(listed).error();
  if ((*listed & ours).none()) return {};
  return write_reserved(*listed & ~ours);
}

void ReservedRecord::reserve(const PortSet& held) {
  if (auto s = reserve_inner(held); !s) {
    if (!std::exchange(said_, true))
      ZLOG_WARN(kTarget, "korunan portlar çekirdeğin kendi seçtiği portlardan ayrılamadı: ", s.error().chain());
  } else {
    said_ = false;
  }
}

void ReservedRecord::use(Descriptor record, Descriptor seen) {
  record_ = std::move(record);
  seen_map_ = std::move(seen);
  seen_ = seen_in(seen_map_.fd());
}

void ReservedRecord::reset() {
  record_.reset();
  seen_map_.reset();
  seen_.reset();
}

void ReservedRecord::saw(const PortSet& listed) {
  if (seen_ == listed) return;
  seen_ = listed;
  PortSet marked = listed;
  const zelk_guard_ports value = bits_of(marked.set(0));
  // Unpinned it only makes remove() after a rewrite by someone else take off what is now theirs.
  if (seen_map_) (void)bpf_map_update_elem(seen_map_.fd(), &kZero, &value, BPF_ANY);
}

Status ReservedRecord::reserve_inner(const PortSet& held) {
  zelk_guard_ports bits{};
  if (bpf_map_lookup_elem(record_.fd(), &kZero, &bits) != 0) return fail(errno, "ayrılan portların kaydı okunamadı");
  PortSet ours = set_of(bits);
  auto record = [&](const PortSet& set) -> Status {
    const zelk_guard_ports value = bits_of(set);
    if (bpf_map_update_elem(record_.fd(), &kZero, &value, BPF_ANY) != 0) return fail(errno, "ayrılan portların kaydı yazılamadı");
    return {};
  };
  // Another writer can come between any read and write of ours: each round reads what the last left.
  PortSet just_added;
  for (int round = 0; round < 8; ++round) {
    auto listed = read_reserved();
    if (!listed) return std::move(listed).error();
    if (seen_ && rewritten(*seen_, *listed, ours)) {
      // Someone rewrote the list since this guard last saw it (`sysctl --system` writes it whole): what it
      // has of ours is the writer's now, and stays when the guard lets it go. Only what this guard wrote
      // a moment ago may have been added to a list written just before, and is still ours.
      ours &= just_added & *listed;
    }
    const PortSet add = held & ~*listed;
    if (add.none()) {
      auto s = record(ours);
      saw(*listed);
      return s;
    }
    // Recorded before it is listed: a kill between the two leaves a port recorded that is not on the list,
    // which comes off as nothing, never one of the administrator's taken for ours.
    if (auto s = record(ours | add); !s) return s;
    // Added by a write that only adds, so whatever another writer makes meanwhile stays.
    if (auto s = add_reserved(add); !s) {
      (void)record(ours);
      return s;
    }
    ours |= add;
    just_added = add;
    saw(*listed | add);
  }
  return Error(cat(kReservedPorts, " okunurken her seferinde başkası tarafından yeniden yazılıyor"));
}

}  // namespace zelk::platform
