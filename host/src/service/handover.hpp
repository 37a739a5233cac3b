#pragma once
// Listening sockets handed to the running service over a local socket in its root-only run folder, so
// that a port changes hands without ever being free: the user-mode host gives its listeners to the
// service that replaces it, and an agent gives the service the port it has just taken for a new
// setting. The descriptors travel as SCM_RIGHTS; each side checks who the other is.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conn/listener.hpp"
#include "zelk/error.hpp"

namespace zelk::service {

inline constexpr const char* kHandoverSocketName = "ZelkRemoteListeners";

// A named listener offered to the service.
struct Offered {
  std::string name;
  conn::Listener listener;
};

// The service's end: a listening unix socket, mode 0666 (anyone may connect; the sender is judged by
// its credentials), removed when the object goes.
class HandoverSocket {
 public:
  static Result<std::unique_ptr<HandoverSocket>> create();
  HandoverSocket(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  HandoverSocket(const HandoverSocket&) = delete;
  HandoverSocket& operator=(const HandoverSocket&) = delete;
  ~HandoverSocket();

  // Takes every hand-over waiting now, without blocking for a new one. `trusted` says whether a sender
  // of that uid may offer at all; `take` is given each listener offered and says whether it was taken
  // (a listener not taken is closed). The sender is told the names taken; then `answered`, when given,
  // is told the sender's pid and uid if anything was taken.
  void serve_pending(const std::function<bool(uid_t)>& trusted,
                     const std::function<bool(uid_t, Offered&)>& take,
                     const std::function<void(pid_t, uid_t)>& answered = {});

 private:
  int fd_;
  std::string path_;
};

// The sender's end: offers `listeners` (name and descriptor; the descriptors stay the caller's) to the
// running service, when the socket's owner is root. The names the service took.
Result<std::vector<std::string>> hand_over(const std::vector<std::pair<std::string, int>>& listeners,
                                           std::chrono::milliseconds limit);

}  // namespace zelk::service
