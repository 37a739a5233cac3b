// The per-session agent's process: fork/exec with an argument list and an exact environment, watched
// through a pidfd so a wait ends the moment it exits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/service_host.hpp"
#include "zelk/cat.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zelk::platform {
namespace {

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// glibc 2.36 declares these without C linkage for C++; the system calls themselves are stable.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

int exit_code_of(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (!exit_code_) terminate(std::chrono::milliseconds(0));
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit, int wake) {
  if (exit_code_) return exit_code_;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p[2] = {{pidfd_, POLLIN, 0}, {wake, POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    int rc = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(std::max(left, std::chrono::milliseconds(0)).count()));
    if (rc < 0 && errno != EINTR) return std::nullopt;
    // A peer that went, with nothing left to read, would wake every poll from now on. Its socket says
    // POLLIN as well as POLLHUP (the end of the stream is there to read), so only a look at what is
    // queued tells a last message, which the caller is woken for, from nothing.
    if (rc > 0 && !(p[0].revents & POLLIN) && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      char byte;
      if ((p[1].revents & POLLNVAL) || ::recv(wake, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        wake = -1;
        continue;
      }
    }
    break;
  }
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0)
    exit_code_ = exit_code_of(info);
  return exit_code_;
}

std::optional<int> ChildProcess::terminate(std::chrono::milliseconds grace, const std::function<void()>& meanwhile) {
  if (exit_code_) return exit_code_;
  (void)pidfd_send_signal(pidfd_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + grace;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto slice = std::max(left, std::chrono::milliseconds(0));
    if (meanwhile) slice = std::min(slice, std::chrono::milliseconds(50));
    if (auto code = wait(slice)) return code;
    if (left <= std::chrono::milliseconds(0)) break;
    if (meanwhile) meanwhile();
  }
  (void)pidfd_send_signal(pidfd_, SIGKILL);
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
  }
  exit_code_ = exit_code_of(info);
  return std::nullopt;
}

Result<std::unique_ptr<ChildProcess>> spawn_child(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env, const std::vector<int>& inherit) {
  if (argv.empty()) return Error("empty command");
  for (int fd : inherit)
    if (fd < 3 || fd >= 1024) return Error(cat("devredilemeyen tanımlayıcı ", fd));
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls follow.
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::from_errno(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error::from_errno(e, "fork");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the service died between fork and prctl
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != 0) {
      ::dup2(null, 0);
      ::close(null);
    }
    // Descriptors of the service (the request FIFO, the log) stay out of the agent; those handed on
    // lose close-on-exec in the child alone.
    for (int fd = 3; fd < 1024; ++fd) {
      bool keep = false;
      for (int k : inherit) keep = keep || k == fd;
      if (keep) (void)::fcntl(fd, F_SETFD, 0);
      else if (fd != report[1]) ::close(fd);
    }
    ::execve(args[0], args.data(), envp.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == sizeof child_errno) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Error::from_errno(child_errno, cat(argv[0], " başlatılamadı"));
  }
  int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Error::from_errno(e, "pidfd_open");
  }
  return std::make_unique<ChildProcess>(pid, pidfd);
}

}  // namespace zelk::platform
