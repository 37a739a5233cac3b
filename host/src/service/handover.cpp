#include "service/handover.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/service_host.hpp"
#include "zelk/cat.hpp"

namespace zelk::service {
namespace {

constexpr std::size_t kMaxListeners = 4;
constexpr std::size_t kMaxNames = 128;

std::string socket_path() { return (platform::service_run_dir() / kHandoverSocketName).string(); }

std::optional<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return std::nullopt;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred;
}

void set_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

// One sender, whose offer has arrived: its names and descriptors, each descriptor owned from the moment
// it arrives; what is not taken goes to `closer`, or, with none (an agent's own sockets, made by root),
// is closed here.
void serve_one(int conn, uid_t uid, const std::function<bool(uid_t, Offered&)>& take, conn::Closer* closer) {
  char names[kMaxNames];
  conn::Received got = conn::receive_with_descriptors(conn, names, sizeof names, MSG_DONTWAIT);
  std::string taken;
  if (got.length > 0 && !got.truncated) {
    const auto named = split(std::string_view(names, static_cast<std::size_t>(got.length)));
    if (named.size() == got.fds.size() && named.size() <= kMaxListeners) {
      for (std::size_t i = 0; i < named.size(); ++i) {
        Offered o{named[i], conn::Listener(got.fds[i].release())};
        if (take(uid, o)) taken += cat(taken.empty() ? "" : ",", named[i]);
        if (closer) closer->close(std::move(o.listener));
      }
    }
  }
  if (closer)
    for (conn::Descriptor& d : got.fds) closer->close(std::move(d));
  taken += '\n';
  (void)::send(conn, taken.data(), taken.size(), MSG_NOSIGNAL);
}

}  // namespace

Result<std::unique_ptr<HandoverSocket>> HandoverSocket::create() {
  const std::string path = socket_path();
  auto sa = unix_address(path);
  if (!sa) return Error(cat(path, ": yol çok uzun"));
  // Only in root's own folder, where nobody else can have put a socket or a link under the name.
  struct stat st{};
  const std::string dir = platform::service_run_dir().string();
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return Error(cat(dir, " başkasına ait ya da başkalarınca yazılabilir"));
  conn::Descriptor s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return Error::from_errno(errno, "socket");
  (void)::unlink(path.c_str());
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) return Error::from_errno(errno, path);
  // Whoever connects is judged by the credentials the kernel gives with the connection.
  if (::chmod(path.c_str(), 0666) != 0 || ::listen(s.fd(), 8) != 0) {
    const int e = errno;
    (void)::unlink(path.c_str());
    return Error::from_errno(e, path);
  }
  return std::make_unique<HandoverSocket>(std::move(s), path);
}

HandoverSocket::~HandoverSocket() { (void)::unlink(path_.c_str()); }

void HandoverSocket::serve_pending(std::chrono::milliseconds limit, const std::function<bool(uid_t)>& trusted,
                                   const std::function<bool(uid_t, Offered&)>& take) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  struct Sender {
    conn::Descriptor conn;
    uid_t uid;
  };
  std::vector<Sender> senders;
  // Every connection taken ends with the closer: the sender may have left descriptors in flight on it.
  struct LetGo {
    std::vector<Sender>& senders;
    conn::Closer& closer;
    ~LetGo() {
      for (Sender& s : senders) closer.close(std::move(s.conn));
    }
  } let_go{senders, closer_};
  std::size_t accepted = 0;
  for (;;) {
    while (senders.size() < kMaxSenders && accepted < kMaxAccepts &&
           closer_.has_room(kPerSender * (senders.size() + 1))) {
      conn::Descriptor conn(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) break;
      ++accepted;
      const auto peer = peer_of(conn.fd());
      if (peer && trusted(peer->uid)) senders.push_back({std::move(conn), peer->uid});
      else closer_.close(std::move(conn));
    }
    if (senders.empty()) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return;
    std::vector<pollfd> polled;
    for (const Sender& s : senders) polled.push_back({s.conn.fd(), POLLIN, 0});
    if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) return;
    for (std::size_t i = polled.size(); i-- > 0;) {
      if (!polled[i].revents) continue;
      if (trusted(senders[i].uid)) serve_one(senders[i].conn.fd(), senders[i].uid, take, &closer_);
      closer_.close(std::move(senders[i].conn));
      senders.erase(senders.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// Sets what is left until `deadline` as `fd`'s timeouts; false once it has passed.
bool time_left(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds(0)) return false;
  set_timeout(fd, left);
  return true;
}

// The offer on a connection to the service, and the service's answer, by `deadline`.
Result<std::vector<std::string>> offer(int s, const std::vector<std::pair<std::string, int>>& listeners,
                                       Clock::time_point deadline) {
  std::string names;
  std::vector<int> fds;
  for (const auto& [name, fd] : listeners) {
    names += cat(names.empty() ? "" : ",", name);
    fds.push_back(fd);
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxListeners)] = {};
  iovec iov{names.data(), names.size()};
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
  if (!time_left(s, deadline)) return Error::from_errno(ETIMEDOUT, "sendmsg");
  if (::sendmsg(s, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(names.size())) return Error::from_errno(errno, "sendmsg");

  std::string reply;
  char buf[kMaxNames];
  while (reply.find('\n') == std::string::npos && reply.size() < kMaxNames) {
    if (!time_left(s, deadline)) return Error::from_errno(ETIMEDOUT, "hizmetin yanıtı");
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::from_errno(n < 0 ? (errno == EAGAIN ? ETIMEDOUT : errno) : ECONNRESET, "hizmetin yanıtı");
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return split(reply.substr(0, reply.find('\n')));
}

}  // namespace

Result<std::vector<std::string>> hand_over(const std::vector<std::pair<std::string, int>>& listeners,
                                           std::chrono::milliseconds limit) {
  if (listeners.empty() || listeners.size() > kMaxListeners) return Error("devredilecek dinleyici yok");
  const std::string path = socket_path();
  auto sa = unix_address(path);
  if (!sa) return Error(cat(path, ": yol çok uzun"));
  conn::Descriptor s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Error::from_errno(errno, "socket");
  // Every step waits only for what is left of `limit`, the connect too: anyone may fill the service's
  // queue of connections, and a sender that waited there would keep its caller past the limit.
  const auto deadline = Clock::now() + limit;
  if (!time_left(s.fd(), deadline)) return Error::from_errno(ETIMEDOUT, path);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0)
    return Error::from_errno(errno == EAGAIN ? ETIMEDOUT : errno, path);
  // The ports go only to the service itself, never to a socket someone else made there.
  const auto peer = peer_of(s.fd());
  if (!peer || peer->uid != 0) return Error(cat(path, ": hizmetin soketi değil"));
  return offer(s.fd(), listeners, deadline);
}

Result<AgentChannel> AgentChannel::create() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return Error::from_errno(errno, "socketpair");
  AgentChannel c;
  c.service_end = conn::Descriptor(pair[0]);
  c.agent_end = conn::Descriptor(pair[1]);
  return c;
}

void serve_agent(int service_end, const std::function<bool(uid_t, Offered&)>& take) {
  // Each offer is one message, sent only once the one before was answered: a few at most are waiting.
  for (std::size_t i = 0; i < HandoverSocket::kMaxSenders; ++i) {
    pollfd p{service_end, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
    serve_one(service_end, 0, take, nullptr);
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
  // An answer that came after its offer's limit would be read as the next one's.
  char stale[kMaxNames];
  while (::recv(agent_end, stale, sizeof stale, MSG_DONTWAIT) > 0) {
  }
  return offer(agent_end, listeners, Clock::now() + limit);
}

}  // namespace zelk::service
