#pragma once
// Clients for the servers' connection tests: a request written byte for byte with its answer under a
// time limit, and a crowd of idle connections held by a child process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace zelk::conn::testing {

using namespace std::chrono_literals;

// A blocking connection to 127.0.0.1:port; -1 when it fails. Only system calls: the crowd's child
// runs it after fork() in a process with threads.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Answer {
  unsigned status = 0;  // of the first answer; 0 when none came
  std::string raw;
  bool closed = false;  // the server ended the connection (end of stream or reset) within the limit
};

// Reads what the server sends until it closes or `limit` passes.
inline Answer read_answer(int fd, std::chrono::milliseconds limit) {
  Answer a;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      a.closed = true;
      break;
    }
    a.raw.append(buf, static_cast<std::size_t>(n));
  }
  if (a.raw.size() >= 12 && a.raw.compare(0, 5, "HTTP/") == 0) a.status = static_cast<unsigned>(std::stoul(a.raw.substr(9, 3)));
  return a;
}

// Writes `request` (as much as the server takes) and reads the answer until the server closes; the
// limit only ends a wait for a server that never does, sized for a machine with several busy
// processes per core.
inline Answer exchange(int port, const std::string& request, std::chrono::milliseconds limit = 30s) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server answered and closed before taking it all
    sent += static_cast<std::size_t>(n);
  }
  Answer a = read_answer(fd, limit);
  ::close(fd);
  return a;
}

// `count` connections opened and held idle by a child process, so that they do not count against this
// process's open files, until the crowd goes (or this process ends).
class IdleCrowd {
 public:
  IdleCrowd(int port, int count) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int opened = 0;
      for (int i = 0; i < count; ++i)
        if (connect_loopback(port) >= 0) ++opened;
      (void)!::write(ready[1], &opened, sizeof opened);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    if (pid_ > 0 && ::read(ready[0], &opened_, sizeof opened_) != sizeof opened_) opened_ = 0;
    ::close(ready[0]);
  }
  ~IdleCrowd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;

  int opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int opened_ = 0;
};

// This process's open-file limit lowered for a scope, as on a machine with the usual 1,024.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit now = old_;
    now.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &now);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  FileLimit(const FileLimit&) = delete;
  FileLimit& operator=(const FileLimit&) = delete;

 private:
  rlimit old_{};
};

}  // namespace zelk::conn::testing
