#pragma once
// The private channel between the service and one agent it starts, on which the agent asks the service
// for the port of a new direct-mode setting before it saves it: the service binds that port itself, puts
// it under its guard and only then lets the old one go, so that the port never changes hands through a
// moment in which it is free. The agent is root and its channel a socket pair the service made: nobody
// else can reach it or fill its queue. Only plain messages travel on it: the service reads them with no
// room for descriptors, so anything sent along is closed by the kernel, never kept. The agent's end is
// inherited under its number in kAgentChannelVariable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "zelk/descriptor.hpp"
#include "zelk/error.hpp"

namespace zelk::service {

struct AgentChannel {
  Descriptor service_end, agent_end;
  static Result<AgentChannel> create();
};
inline constexpr const char* kAgentChannelVariable = "ZELK_AGENT_CHANNEL_FD";

// The requests the agent sends between two answers, at most; any beyond wait for the next call.
inline constexpr std::size_t kMaxRequestsPerCall = 4;

// The service's end: each request for a new direct-mode port the agent has sent is given to `change`
// and answered with its outcome. Never waits, for a request or for room to answer.
void serve_agent(int service_end, const std::function<Status(std::uint16_t)>& change);

// The agent's end as this process inherited it, made close-on-exec; the variable is cleared. Empty when
// none is named or the number is not such a socket.
Descriptor inherited_agent_channel();

// The agent's side: asks the service on its channel for `port` as the direct-mode port, and gives its
// answer; an error once `limit` has passed. An answer to an earlier request that came after that
// request's limit is never read as this one's.
Status request_direct_port(int agent_end, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace zelk::service
