#include "lossy_relay.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <vector>

namespace zelk::rtc::test {
namespace {

int bound_socket(unsigned& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("relay socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  const int size = 4 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("relay bind");
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

LossyRelay::LossyRelay() {
  to_viewer_ = bound_socket(to_viewer_port_);
  to_host_ = bound_socket(to_host_port_);
  thread_ = std::thread([this] { run(); });
}

LossyRelay::~LossyRelay() {
  stop_ = true;
  thread_.join();
  ::close(to_viewer_);
  ::close(to_host_);
}

std::optional<std::string> LossyRelay::rewrite(const std::string& line, unsigned port, sockaddr_in& real) {
  // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ..."
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  in_addr address{};
  if (real.sin_port != 0 || f.size() < 8 || (f[2] != "UDP" && f[2] != "udp") || f[7] != "host" ||
      inet_pton(AF_INET, f[4].c_str(), &address) != 1)
    return std::nullopt;
  real.sin_family = AF_INET;
  real.sin_addr = address;
  real.sin_port = htons(static_cast<std::uint16_t>(std::stoul(f[5])));
  // The relay listens on every address: the other side reaches it at the same address, on its port.
  f[5] = std::to_string(port);
  std::string out;
  for (const auto& w : f) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::optional<std::string> LossyRelay::host_candidate(const std::string& line) {
  std::lock_guard lock(mu_);
  return rewrite(line, to_viewer_port_, host_);
}

std::optional<std::string> LossyRelay::viewer_candidate(const std::string& line) {
  std::lock_guard lock(mu_);
  return rewrite(line, to_host_port_, viewer_);
}

void LossyRelay::run() {
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t counted = 0;
  std::optional<std::uint32_t> unit_ts;  // of the last packet of the payload type whose unit starts are lost
  while (!stop_) {
    pollfd fds[2] = {{to_viewer_, POLLIN, 0}, {to_host_, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      sockaddr_in to{};
      {
        std::lock_guard lock(mu_);
        // The viewer's packets come in on the socket it takes for the host, and go on from the one the
        // host takes for the viewer; the host's the other way round.
        if (i == 0) viewer_ = from;
        to = i == 0 ? host_ : viewer_;
      }
      if (to.sin_port == 0) continue;
      const unsigned every = one_in_;
      // RTP keeps its header readable under SRTP: version 2, and a second byte outside RTCP's 192-223.
      const bool rtp = n >= 12 && (buf[0] >> 6) == 2 && (buf[1] < 192 || buf[1] > 223);
      if (i == 1 && rtp && lose_pts_[buf[1] & 0x7f]) {
        ++lost_;
        continue;
      }
      if (i == 1 && rtp && (buf[1] & 0x7f) == starts_pt_) {
        const std::uint32_t ts = (std::uint32_t(buf[4]) << 24) | (std::uint32_t(buf[5]) << 16) |
                                 (std::uint32_t(buf[6]) << 8) | buf[7];
        const bool starts = unit_ts != ts;
        unit_ts = ts;
        if (starts && starts_left_ > 0) {
          --starts_left_;
          ++lost_;
          continue;
        }
      }
      if (i == 1 && every > 0 && static_cast<std::size_t>(n) >= min_bytes_ && ++counted % every == 0) {
        ++lost_;
        continue;
      }
      (void)::sendto(i == 0 ? to_host_ : to_viewer_, buf.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
}

}  // namespace zelk::rtc::test
