#include "reserved_ports.hpp"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "log/log.hpp"
#include "zelk/cat.hpp"

namespace zelk::platform {
namespace {

// The kernel's own file, for the network namespace of the process that opens it.
constexpr const char* kReservedPorts = "/proc/sys/net/ipv4/ip_local_reserved_ports";
constexpr const char* kTarget = "zelk_host::platform";

Error fail(int err, std::string what) { return Error::from_errno(err, std::move(what)); }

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
  std::ifstream in(kReservedPorts);
  std::string text;
  if (!in || !std::getline(in, text)) return Error(cat(kReservedPorts, " okunamadı"));
  PortSet set;
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    unsigned low = 0, high = 0;
    const int n = std::sscanf(item.c_str(), "%u-%u", &low, &high);
    if (n < 1) continue;
    if (n == 1) high = low;
    for (unsigned port = low; port <= high && port < set.size(); ++port) set.set(port);
  }
  return set;
}

Status write_reserved(const PortSet& set) {
  std::string text;
  for (std::size_t port = 1; port < set.size(); ++port) {
    if (!set.test(port)) continue;
    std::size_t last = port;
    while (last + 1 < set.size() && set.test(last + 1)) ++last;
    text += cat(text.empty() ? "" : ",", port, last > port ? cat("-", last) : std::string());
    port = last;
  }
  text += '\n';
  Descriptor f(::open(kReservedPorts, O_WRONLY | O_CLOEXEC));
  if (!f) return fail(errno, kReservedPorts);
  if (::write(f.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return fail(errno, kReservedPorts);
  return {};
}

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
  if (add.any() && !record(ours | add)) return fail(errno, "ayrılan portların kaydı yazılamadı");
  if (auto s = write_reserved((*listed | add) & ~drop); !s) {
    (void)record(ours);
    return s;
  }
  if (drop.any() && !record((ours | add) & ~drop)) return fail(errno, "ayrılan portların kaydı yazılamadı");
  return {};
}

}  // namespace zelk::platform
