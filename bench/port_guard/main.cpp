// What the kernel's guard costs a connection to the API: connect and the first byte from a small server on
// 127.0.0.1, with the guard in force (the connection steered to the server's socket) and without it, in
// alternating blocks of one run so that both see the same machine.
//
//   scripts/testenv/with-netns build/bench/port_guard/bench_port_guard [connections per block] [blocks]
//
// As root, in a network namespace of its own; the bind refusal goes on a cgroup of the bench's and the
// pins on a bpffs in a private mount namespace, both gone when it ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/port_guard.hpp"

namespace {

constexpr std::uint16_t kPort = 21118;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Accepts, sends one byte, closes; until the listener is shut down.
void serve(int listener) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    (void)::send(c, "x", 1, MSG_NOSIGNAL);
    ::close(c);
  }
}

// Microseconds from connect() to the first byte, on the caller's clock.
bool one_connection(std::vector<double>& out) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The caller closes with a reset, so a long run leaves no TIME_WAIT to exhaust the ephemeral ports.
  const linger abort{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  const sockaddr_in to = loopback(kPort);
  const auto start = std::chrono::steady_clock::now();
  char byte = 0;
  const bool ok = ::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 && ::recv(c, &byte, 1, 0) == 1;
  const auto end = std::chrono::steady_clock::now();
  ::close(c);
  if (ok) out.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  return ok;
}

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_port_guard: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_block = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int blocks = argc > 2 ? std::atoi(argv[2]) : 10;
  if (::geteuid() != 0) return fail("needs root (BPF programs, a cgroup)");
  const auto root = zelk::platform::cgroup2_root();
  if (!root) return fail(root.error().chain());

  char fs[] = "/tmp/zelk-guard-bench-XXXXXX";
  if (!::mkdtemp(fs)) return fail(std::strerror(errno));
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("bpf", fs, "bpf", 0, "mode=0700") != 0) {
    ::rmdir(fs);
    return fail(std::string("private bpffs: ") + std::strerror(errno));
  }
  const std::string cgroup = *root + "/zelk-guard-bench-" + std::to_string(::getpid());
  ::mkdir(cgroup.c_str(), 0755);
  const zelk::platform::PortGuardPlaces places{cgroup, std::string(fs) + "/pins"};

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in at_port = loopback(kPort);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&at_port), sizeof at_port) != 0 || ::listen(listener, 512) != 0)
    return fail(std::string("listen: ") + std::strerror(errno));
  std::thread server(serve, listener);

  std::vector<double> without, with;
  int failures = 0;
  std::string error;
  for (int b = 0; b < blocks * 2 && error.empty(); ++b) {
    const bool guarded = b % 2 == 1;
    auto guard = zelk::platform::make_port_guard(places);
    if (guarded) {
      const zelk::platform::GuardedListener l[] = {{listener, kPort}};
      const std::uint16_t ports[] = {kPort};
      auto s = guard->open(ports);
      if (s) s = guard->guard(ports, l);
      if (!s) error = s.error().chain();
    }
    for (int i = 0; i < per_block && error.empty(); ++i) failures += !one_connection(guarded ? with : without);
    if (guarded) (void)guard->remove();
  }

  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  ::rmdir(cgroup.c_str());
  ::umount2(fs, MNT_DETACH);
  ::rmdir(fs);
  if (!error.empty()) return fail(error);
  if (without.empty() || with.empty()) return fail("no connection measured");

  std::printf("connect + first byte to 127.0.0.1:%u, %d blocks of %d connections each way, alternating\n", kPort,
              blocks, per_block);
  std::printf("%-22s %9s %9s %9s %9s\n", "", "median us", "p90 us", "p99 us", "mean us");
  for (const auto& [name, v] : {std::pair{"without the guard", &without}, std::pair{"steered by the guard", &with}}) {
    double sum = 0;
    for (double x : *v) sum += x;
    std::printf("%-22s %9.1f %9.1f %9.1f %9.1f\n", name, at(*v, 0.5), at(*v, 0.9), at(*v, 0.99),
                sum / static_cast<double>(v->size()));
  }
  std::printf("median difference: %+.1f us\n", at(with, 0.5) - at(without, 0.5));
  if (failures) std::printf("%d connections failed\n", failures);
  return failures ? 1 : 0;
}
