#include "service/handover.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "zelk/cat.hpp"

namespace zelk::service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxListeners = 4;
constexpr std::size_t kMaxMessage = 128;

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

// Each message starts with the number of its offer ("7;direct"), and its answer with the same, so that
// an answer that came too late for its offer is told from the next one's.
std::pair<std::string_view, std::string_view> numbered(std::string_view message) {
  const auto semicolon = message.find(';');
  if (semicolon == std::string_view::npos) return {{}, message};
  return {message.substr(0, semicolon), message.substr(semicolon + 1)};
}

// Sets what is left until `deadline` as `fd`'s timeouts; false once it has passed.
bool time_left(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds(0)) return false;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((left.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

}  // namespace

Result<AgentChannel> AgentChannel::create() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return Error::from_errno(errno, "socketpair");
  AgentChannel c;
  c.service_end = conn::Descriptor(pair[0]);
  c.agent_end = conn::Descriptor(pair[1]);
  return c;
}

void serve_agent(int service_end, const std::function<bool(Offered&)>& take) {
  for (std::size_t i = 0; i < kMaxOffersPerCall; ++i) {
    char message[kMaxMessage];
    conn::Received got = conn::receive_with_descriptors(service_end, message, sizeof message, MSG_DONTWAIT);
    if (got.length <= 0) return;
    const auto [number, names] = numbered(std::string_view(message, static_cast<std::size_t>(got.length)));
    std::string taken;
    if (!got.truncated) {
      const auto named = split(names);
      if (named.size() == got.fds.size() && named.size() <= kMaxListeners) {
        for (std::size_t n = 0; n < named.size(); ++n) {
          Offered o{named[n], conn::Listener(got.fds[n].release())};
          if (take(o)) taken += cat(taken.empty() ? "" : ",", named[n]);
        }
      }
    }
    // An agent that does not read its answers loses them, never the service its loop.
    const std::string answer = cat(number, ";", taken);
    (void)::send(service_end, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

conn::Descriptor inherited_agent_channel() {
  const char* value = std::getenv(kAgentChannelVariable);
  const std::string text = value ? value : "";
  // Read once; nothing this process starts is to see it.
  ::unsetenv(kAgentChannelVariable);
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 3) return {};
  int type = 0;
  socklen_t len = sizeof type;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      type != SOCK_SEQPACKET)
    return {};
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return conn::Descriptor(fd);
}

Result<std::vector<std::string>> hand_over_on(int agent_end, const std::vector<std::pair<std::string, int>>& listeners,
                                              std::chrono::milliseconds limit) {
  if (listeners.empty() || listeners.size() > kMaxListeners) return Error("devredilecek dinleyici yok");
  static std::atomic<unsigned> last_number{0};
  const std::string number = std::to_string(++last_number);
  const auto deadline = Clock::now() + limit;
  std::string message = number + ";";
  std::vector<int> fds;
  for (const auto& [name, fd] : listeners) {
    message += cat(fds.empty() ? "" : ",", name);
    fds.push_back(fd);
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxListeners)] = {};
  iovec iov{message.data(), message.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  if (!time_left(agent_end, deadline)) return Error::from_errno(ETIMEDOUT, "sendmsg");
  if (::sendmsg(agent_end, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
    return Error::from_errno(errno, "sendmsg");
  for (;;) {
    if (!time_left(agent_end, deadline)) return Error::from_errno(ETIMEDOUT, "hizmetin yanıtı");
    char answer[kMaxMessage];
    const ssize_t n = ::recv(agent_end, answer, sizeof answer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::from_errno(n < 0 ? (errno == EAGAIN ? ETIMEDOUT : errno) : ECONNRESET, "hizmetin yanıtı");
    const auto [got, names] = numbered(std::string_view(answer, static_cast<std::size_t>(n)));
    // An earlier offer's late answer.
    if (got != number) continue;
    return split(names);
  }
}

}  // namespace zelk::service
