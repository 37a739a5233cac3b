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
  const __u32 zero = 0;
  zelk_guard_ports bits{};
  if (!map || !is_record(map.fd()) || bpf_map_lookup_elem(map.fd(), &zero, &bits) != 0) return {};
  return set_of(bits);
}

Status unreserve(const PortSet& ours) {
  if (ours.none()) return {};
  auto listed = read_reserved();
  if (!listed) return std::move(listed).error();
  if ((*listed & ours).none()) return {};
  return write_reserved(*listed & ~ours);
}

void ReservedRecord::reserve(const PortSet& held, bool release) {
  if (auto s = reserve_inner(held, release); !s) {
    if (!std::exchange(said_, true))
      ZLOG_WARN(kTarget, "korunan portlar çekirdeğin kendi seçtiği portlardan ayrılamadı: ", s.error().chain());
  } else {
    said_ = false;
  }
}

Status ReservedRecord::reserve_inner(const PortSet& held, bool release) {
  const __u32 zero = 0;
  zelk_guard_ports bits{};
  if (bpf_map_lookup_elem(record_.fd(), &zero, &bits) != 0) return fail(errno, "ayrılan portların kaydı okunamadı");
  const PortSet ours = set_of(bits);
  auto listed = read_reserved();
  if (!listed) return std::move(listed).error();
  const PortSet add = held & ~*listed, drop = release ? ours & ~held : PortSet();
  if (add.none() && drop.none()) return {};
  auto record = [&](const PortSet& set) {
    const zelk_guard_ports value = bits_of(set);
    return bpf_map_update_elem(record_.fd(), &zero, &value, BPF_ANY) == 0;
  };
  // Added by a write that only adds, so an entry the administrator makes meanwhile stays.
  if (add.any()) {
    if (!record(ours | add)) return fail(errno, "ayrılan portların kaydı yazılamadı");
    if (auto s = add_reserved(add); !s) {
      (void)record(ours);
      return s;
    }
  }
  if (drop.none()) return {};
  // Taking off needs the list written whole: read again just before, to keep what came meanwhile.
  auto now = read_reserved();
  if (!now) return std::move(now).error();
  if (auto s = write_reserved(*now & ~drop); !s) return s;
  if (!record((ours | add) & ~drop)) return fail(errno, "ayrılan portların kaydı yazılamadı");
  return {};
}

}  // namespace zelk::platform
