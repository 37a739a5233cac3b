#include "service/agent_channel.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <cstdlib>

#include "zelk/cat.hpp"

namespace zelk::service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessage = 128;

// Each message starts with the number of its request ("7;direct=31119"), and its answer with the same
// ("7;ok"), so that an answer that came too late for its request is told from the next one's.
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
  c.service_end = Descriptor(pair[0]);
  c.agent_end = Descriptor(pair[1]);
  return c;
}

void serve_agent(int service_end, const std::function<Status(std::uint16_t)>& change) {
  for (std::size_t i = 0; i < kMaxRequestsPerCall; ++i) {
    // No room for descriptors: whatever came along is closed by the kernel, never this process's.
    char message[kMaxMessage];
    const ssize_t n = ::recv(service_end, message, sizeof message, MSG_DONTWAIT | MSG_TRUNC);
    if (n <= 0) return;
    // A message longer than the room is cut there: never read as the shorter request it then looks
    // like, only refused, under the number it starts with, so that its sender is not left waiting.
    const bool whole = static_cast<std::size_t>(n) <= sizeof message;
    const auto [number, request] = numbered(std::string_view(message, std::min(static_cast<std::size_t>(n), sizeof message)));
    std::string outcome = "refused";
    constexpr std::string_view kDirect = "direct=";
    if (whole && request.starts_with(kDirect)) {
      const std::string_view digits = request.substr(kDirect.size());
      std::uint16_t port = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (ec == std::errc() && end == digits.data() + digits.size() && port != 0)
        if (const Status s = change(port)) outcome = "ok";
    }
    // An agent that does not read its answers loses them, never the service its loop.
    const std::string answer = cat(number, ";", outcome);
    (void)::send(service_end, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

Descriptor inherited_agent_channel() {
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
  return Descriptor(fd);
}

Status request_direct_port(int agent_end, std::uint16_t port, std::chrono::milliseconds limit) {
  static std::atomic<unsigned> last_number{0};
  const std::string number = std::to_string(++last_number);
  const auto deadline = Clock::now() + limit;
  const std::string message = cat(number, ";direct=", port);
  if (!time_left(agent_end, deadline)) return Error::from_errno(ETIMEDOUT, "send");
  if (::send(agent_end, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
    return Error::from_errno(errno, "send");
  for (;;) {
    if (!time_left(agent_end, deadline)) return Error::from_errno(ETIMEDOUT, "hizmetin yanıtı");
    char answer[kMaxMessage];
    const ssize_t n = ::recv(agent_end, answer, sizeof answer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::from_errno(n < 0 ? (errno == EAGAIN ? ETIMEDOUT : errno) : ECONNRESET, "hizmetin yanıtı");
    const auto [got, outcome] = numbered(std::string_view(answer, static_cast<std::size_t>(n)));
    // An earlier request's late answer.
    if (got != number) continue;
    if (outcome != "ok") return Error(cat("hizmet ", port, " portunu alamadı"));
    return {};
  }
}

}  // namespace zelk::service
