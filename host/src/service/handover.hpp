#pragma once
// The private channel between the service and one agent it starts, on which the agent hands over the
// port it has just taken for a new setting, so that the port never changes hands through a moment in
// which it is free. The agent is root and its channel a socket pair the service made: nobody else can
// reach it or fill its queue, and no user's descriptor ever comes this way. The agent's end is inherited
// under its number in kAgentChannelVariable.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "conn/descriptor.hpp"
#include "conn/listener.hpp"
#include "zelk/error.hpp"

namespace zelk::service {

// A named listener offered to the service.
struct Offered {
  std::string name;
  conn::Listener listener;
};

struct AgentChannel {
  conn::Descriptor service_end, agent_end;
  static Result<AgentChannel> create();
};
inline constexpr const char* kAgentChannelVariable = "ZELK_HANDOVER_FD";

// The offers the agent sends between two answers, at most; any beyond wait for the next call.
inline constexpr std::size_t kMaxOffersPerCall = 4;

// The service's end: each offer the agent has sent is given to `take` (which says whether it took the
// listener) and answered. Never waits, for an offer or for room to answer.
void serve_agent(int service_end, const std::function<bool(Offered&)>& take);

// The agent's end as this process inherited it, made close-on-exec; the variable is cleared. Empty when
// none is named or the number is not such a socket.
conn::Descriptor inherited_agent_channel();

// The agent's side: offers `listeners` (name and descriptor; the descriptors stay the caller's) on its
// channel, and gives the names the service took; an error once `limit` has passed. An answer to an
// earlier offer that came after that offer's limit is never read as this one's.
Result<std::vector<std::string>> hand_over_on(int agent_end, const std::vector<std::pair<std::string, int>>& listeners,
                                              std::chrono::milliseconds limit);

}  // namespace zelk::service
