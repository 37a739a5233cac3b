#include "session/supervision.hpp"

#include <gtest/gtest.h>

namespace zelk::session {
namespace {

using namespace std::chrono_literals;
using Instant = Supervised::Instant;

struct Case {
  const char* what;
  std::optional<std::chrono::milliseconds> disconnected, ping, accepted;  // ago, at the check
  bool authenticated;
  std::chrono::milliseconds deadline_in;  // from the check; negative: passed
  Verdict expected;
};

TEST(Supervision, LimitsInTheirOrder) {
  const Instant now = Instant{} + 1000s;
  const Case cases[] = {
      {"fresh session", {}, {}, {}, false, 60s, Verdict::go_on},
      {"disconnected 15 s exactly", 15s, 1s, 20s, true, -1s, Verdict::go_on},
      {"disconnected longer", 15001ms, 1s, 20s, true, -1s, Verdict::connection_lost},
      {"a lost connection wins over the ping", 16s, 40s, 50s, true, -1s, Verdict::connection_lost},
      {"ping 30 s ago exactly", {}, 30s, 50s, true, -1s, Verdict::go_on},
      {"ping longer ago", {}, 30001ms, 50s, true, -1s, Verdict::no_ping},
      {"accepted, no ping yet, 30 s", {}, {}, 30s, true, -1s, Verdict::go_on},
      {"accepted, no ping for longer", {}, {}, 30001ms, true, -1s, Verdict::no_ping},
      {"a ping after the acceptance counts from the ping", {}, 5s, 50s, true, -1s, Verdict::go_on},
      {"a ping before the proof, none since, long ago", {}, 31s, 10s, true, -1s, Verdict::no_ping},
      {"neither ping nor acceptance: no ping limit", {}, {}, {}, true, -1s, Verdict::go_on},
      {"instants ahead count as no time", -5s, -5s, -5s, true, -1s, Verdict::go_on},
      {"not verified by the deadline", {}, {}, {}, false, -1ms, Verdict::not_verified},
      {"the deadline itself", {}, {}, {}, false, 0ms, Verdict::go_on},
      {"a ping limit wins over the deadline", {}, 31s, {}, false, -1s, Verdict::no_ping},
  };
  for (const Case& c : cases) {
    Supervised s;
    if (c.disconnected) s.disconnected_since = now - *c.disconnected;
    if (c.ping) s.last_ping = now - *c.ping;
    if (c.accepted) s.accepted_at = now - *c.accepted;
    s.authenticated = c.authenticated;
    s.verification_deadline = now + c.deadline_in;
    EXPECT_EQ(supervise(s, now), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace zelk::session
