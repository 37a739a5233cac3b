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

#include "conn/closer.hpp"
#include "conn/descriptor.hpp"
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
  HandoverSocket(conn::Descriptor socket, std::string path) : socket_(std::move(socket)), path_(std::move(path)) {}
  HandoverSocket(const HandoverSocket&) = delete;
  HandoverSocket& operator=(const HandoverSocket&) = delete;
  ~HandoverSocket();

  // Takes the hand-overs of the senders connected now, and returns by `limit` whatever they do: at most
  // kMaxSenders of them, each given until then to send. `trusted` says whether a sender of that uid may
  // offer at all, asked as it is taken and again when its offer arrives, so that a sender is judged
  // against the console of that moment; one not trusted is hung up on at once. `take` is given each
  // listener offered and says whether it was taken; the sender is told the names taken. Whatever a sender
  // gave (the connection itself, with anything still in flight on it, and every descriptor it carried
  // that `take` left where it was) is closed by the closer, and no sender is taken while the closer
  // has no room for all it could bring.
  void serve_pending(std::chrono::milliseconds limit, const std::function<bool(uid_t)>& trusted,
                     const std::function<bool(uid_t, Offered&)>& take);

  // The senders one call serves at most, and the connections it takes from the queue at most: a
  // console user who connects again and again and says nothing costs each pass `limit` and no more.
  static constexpr std::size_t kMaxSenders = 4;
  static constexpr std::size_t kMaxAccepts = 32;
  // A connection and the descriptors one message can bring. The closer holds two such at most, so that
  // with all of them open a message still finds room in the 1024 descriptors a service has by default
  // (a descriptor that finds none is closed by the kernel on the receiving thread); while it holds more
  // than one, fewer senders are taken at once.
  static constexpr std::size_t kPerSender = 1 + 253;
  static constexpr std::size_t kClosable = 2 * kPerSender;

 private:
  conn::Descriptor socket_;
  std::string path_;
  conn::Closer closer_{kClosable};
};

// The private channel between the service and one agent it starts, on which the agent hands over the
// ports it takes: nobody else can reach it or fill its queue. The agent's end is inherited under its
// number in kAgentChannelVariable.
struct AgentChannel {
  conn::Descriptor service_end, agent_end;
  static Result<AgentChannel> create();
};
inline constexpr const char* kAgentChannelVariable = "ZELK_HANDOVER_FD";

// The service's end: each offer the agent has sent is taken as one from root (`take` as for
// serve_pending) and answered. Never waits.
void serve_agent(int service_end, const std::function<bool(uid_t, Offered&)>& take);

// The agent's end as this process inherited it, made close-on-exec; the variable is cleared. Empty when
// none is named or the number is not such a socket.
conn::Descriptor inherited_agent_channel();

// hand_over on the agent's end of its channel.
Result<std::vector<std::string>> hand_over_on(int agent_end, const std::vector<std::pair<std::string, int>>& listeners,
                                              std::chrono::milliseconds limit);

// The sender's end: offers `listeners` (name and descriptor; the descriptors stay the caller's) to the
// running service, when the socket's owner is root. The names the service took; an error once `limit`
// has passed, whatever step it was in (the connect too).
Result<std::vector<std::string>> hand_over(const std::vector<std::pair<std::string, int>>& listeners,
                                           std::chrono::milliseconds limit);

}  // namespace zelk::service
