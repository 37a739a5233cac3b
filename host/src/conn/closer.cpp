#include "conn/closer.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <vector>

#include "log/log.hpp"

namespace zelk::conn {
namespace {

constexpr const char* kCloserTarget = "zelk_host::conn";
// What one descriptor may bring out of its queues (unix sockets in unix sockets): the rest goes with
// the last close, which the stop's signal cuts short where it can.
constexpr std::size_t kMaxNested = 4096;

// A signal that interrupts the thread's waits (a lingering close returns at once) and does nothing
// else; installed without SA_RESTART.
int interrupt_signal() {
  static const int sig = [] {
    struct sigaction sa{};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(SIGRTMIN, &sa, nullptr);
    return SIGRTMIN;
  }();
  return sig;
}

int int_option(int fd, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, SOL_SOCKET, option, &v, &len) == 0 ? v : -1;
}

void close_one(Descriptor d) {
  std::vector<Descriptor> todo;
  todo.push_back(std::move(d));
  std::size_t budget = kMaxNested;
  while (!todo.empty()) {
    Descriptor x = std::move(todo.back());
    todo.pop_back();
    const int domain = int_option(x.fd(), SO_DOMAIN);
    if (domain < 0) continue;  // not a socket: closed as it is
    const linger reset{1, 0};
    (void)::setsockopt(x.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (domain != AF_UNIX) continue;
    // Nothing more arrives once it is shut down; what is queued is taken out and closed here, one by one.
    (void)::shutdown(x.fd(), SHUT_RDWR);
    char data[256];
    for (;;) {
      Received r = receive_with_descriptors(x.fd(), data, sizeof data, MSG_DONTWAIT);
      if (r.length <= 0 && r.fds.empty()) break;
      for (Descriptor& f : r.fds) {
        if (budget == 0) break;
        --budget;
        todo.push_back(std::move(f));
      }
    }
  }
}

}  // namespace

Closer::Closer(std::size_t capacity) : state_(std::make_shared<State>()), capacity_(capacity) {
  (void)interrupt_signal();
  thread_ = std::thread([s = state_] {
    std::unique_lock lock(s->mu);
    for (;;) {
      s->changed.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
      if (s->queue.empty()) break;
      Descriptor d = std::move(s->queue.front());
      s->queue.pop_front();
      ++s->in_hand;
      lock.unlock();
      close_one(std::move(d));
      lock.lock();
      --s->in_hand;
    }
    s->done = true;
    s->changed.notify_all();
  });
}

Closer::~Closer() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->changed.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  // A close waiting on a lingering socket's peer or on a signal-aware wait returns on the signal.
  while (!state_->done && std::chrono::steady_clock::now() < deadline) {
    (void)::pthread_kill(thread_.native_handle(), interrupt_signal());
    state_->changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return state_->done; });
  }
  const bool done = state_->done;
  const std::size_t left = state_->queue.size() + state_->in_hand;
  lock.unlock();
  if (done) {
    thread_.join();
    return;
  }
  // Only a wait no signal ends is left: a FUSE flush, which its daemon alone (or the end of its mount)
  // finishes. Joining would hold the stop for as long as that user likes; the thread is in the kernel,
  // touches nothing but its own state when it comes back, and the process's end takes it.
  ZLOG_WARN(kCloserTarget, "kapatılamayan ", left, " tanımlayıcı bırakıldı");
  thread_.detach();
}

bool Closer::has_room(std::size_t count) const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + state_->in_hand + count <= capacity_;
}

void Closer::close(Descriptor d) {
  if (!d) return;
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(d));
  state_->changed.notify_all();
}

}  // namespace zelk::conn
