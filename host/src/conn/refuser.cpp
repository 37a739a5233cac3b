#include "conn/refuser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "log/log.hpp"

namespace zelk::conn {
namespace {

constexpr const char* kTarget = "zelk_host::conn";
// Without its wake-up (no eventfd) the thread looks for a stop and a new set this often; after an
// error, it polls again this much later.
constexpr int kRetryMs = 100;

}  // namespace

Refuser::Refuser() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Refuser::~Refuser() {
  thread_.request_stop();
  const std::uint64_t one = 1;
  if (wake_) (void)!::write(wake_.fd(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void Refuser::refuse_on(const std::vector<int>& listeners) {
  std::vector<Listener> copies;
  for (int fd : listeners) {
    Listener c = copy_of(fd);
    if (!c) continue;
    // Non-blocking, so that a connection another holder of the listener took first never leaves the
    // thread waiting in accept (the servers and Asio take a listener either way).
    const int flags = ::fcntl(c.fd(), F_GETFL);
    if (flags >= 0) (void)::fcntl(c.fd(), F_SETFL, flags | O_NONBLOCK);
    copies.push_back(std::move(c));
  }
  std::unique_lock lock(mu_);
  next_ = std::move(copies);
  changed_ = true;
  const std::uint64_t mine = ++asked_;
  lock.unlock();
  const std::uint64_t one = 1;
  if (wake_) (void)!::write(wake_.fd(), &one, sizeof one);
  // The thread takes a new set up at its next wake (at most kRetryMs without its eventfd), never
  // waiting on anything else.
  lock.lock();
  applied_changed_.wait(lock, [&] { return applied_ >= mine; });
}

void Refuser::run(std::stop_token stop) {
  std::vector<Listener> polled_set;
  std::vector<Listener> retired;
  bool failing = false;
  while (!stop.stop_requested()) {
    std::uint64_t taken = 0;
    {
      std::lock_guard lock(mu_);
      if (changed_) {
        changed_ = false;
        retired = std::exchange(polled_set, std::move(next_));
        next_.clear();
        taken = asked_;
      }
    }
    retired.clear();
    if (taken) {
      {
        std::lock_guard lock(mu_);
        applied_ = taken;
      }
      applied_changed_.notify_all();
    }
    std::vector<pollfd> polled{{wake_.fd(), POLLIN, 0}};
    for (const Listener& l : polled_set) polled.push_back({l.fd(), POLLIN, 0});
    if (::poll(polled.data(), polled.size(), wake_ ? -1 : kRetryMs) < 0) {
      if (errno == EINTR) continue;
      // Held ports must go on turning their callers away: logged once, then tried again until it works.
      if (!failing) ZLOG_WARN(kTarget, "bağlantı reddedici bekleyemedi: ", std::strerror(errno));
      failing = true;
      (void)::poll(nullptr, 0, kRetryMs);
      continue;
    }
    if (failing) ZLOG_INFO(kTarget, "bağlantı reddedici yeniden çalışıyor");
    failing = false;
    if (wake_ && polled[0].revents) {
      std::uint64_t n = 0;
      (void)!::read(wake_.fd(), &n, sizeof n);
    }
    for (std::size_t i = polled.size() - 1; i >= 1; --i) {
      if (!(polled[i].revents & POLLIN)) {
        // A socket that no longer listens (shut down elsewhere) would wake the poll for ever.
        if (polled[i].revents & (POLLERR | POLLHUP | POLLNVAL))
          polled_set.erase(polled_set.begin() + static_cast<std::ptrdiff_t>(i - 1));
        continue;
      }
      const int c = ::accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Closed with a reset, not a FIN: the caller learns at once that nothing is served here.
      const linger reset{1, 0};
      (void)::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(c);
    }
  }
}

}  // namespace zelk::conn
