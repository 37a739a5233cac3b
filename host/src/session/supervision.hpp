#pragma once
// The run loop's supervision: what the once-a-second check decides from the session's instants, on the
// session's clock.
#include <chrono>
#include <optional>

namespace zelk::session {

struct Supervised {
  using Instant = std::chrono::steady_clock::time_point;
  std::optional<Instant> disconnected_since;  // the last "disconnected" without a "connected" since
  std::optional<Instant> last_ping;           // the latest ping on the control channel
  std::optional<Instant> accepted_at;         // when the viewer was accepted
  bool authenticated = false;
  Instant verification_deadline;
};

enum class Verdict { go_on, connection_lost, no_ping, not_verified };

// The first limit that `now` has passed, in this order: 15 s disconnected, 30 s without a ping, the
// verification deadline. The ping gap counts from the acceptance until the first ping comes: a viewer
// that dies between its proof and its first ping would otherwise hold the session until the network
// stack gives up on it. An instant ahead of `now` counts as no time passed; a limit met exactly is not
// passed.
inline Verdict supervise(const Supervised& s, Supervised::Instant now) {
  using namespace std::chrono_literals;
  if (s.disconnected_since && now - *s.disconnected_since > 15s) return Verdict::connection_lost;
  if (const auto since = s.last_ping ? s.last_ping : s.accepted_at; since && now - *since > 30s)
    return Verdict::no_ping;
  if (!s.authenticated && now > s.verification_deadline) return Verdict::not_verified;
  return Verdict::go_on;
}

}  // namespace zelk::session
