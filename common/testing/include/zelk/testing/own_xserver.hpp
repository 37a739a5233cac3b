#pragma once
// Tests only: a private Xvfb of one test, stopped and reaped by its guard on every path (a failed
// assertion included) and ended by the kernel when the test process dies. A server left behind would
// keep the test's output pipe open and make the runner wait for it until its time limit.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace zelk::testing {

class OwnXServer {
 public:
  explicit OwnXServer(const std::string& screen = "800x600x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      // -noreset: without it the server resets whenever its last client leaves, and code that opens a
      // connection, closes it and opens the next (listing the monitors, then grabbing) meets a server in
      // the middle of its reset and fails, more often the busier the machine.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    // The server writes the number and the line end separately, and ends itself when the second write
    // finds the pipe closed: read the whole line.
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~OwnXServer() { stop(); }
  OwnXServer(const OwnXServer&) = delete;
  OwnXServer& operator=(const OwnXServer&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace zelk::testing
