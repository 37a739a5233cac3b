#include "auth/auth.hpp"

#include <gtest/gtest.h>

#include "zelk/auth_proof.hpp"
#include "zelk/base64.hpp"

namespace zelk::auth {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, BlockTable) {
  const std::uint64_t expected_retry[] = {0, 0, 5, 10, 20, 40, 80, 160, 320, 640, 900, 900, 900};
  FailureMap map;
  const auto t0 = Clock::time_point{} + 1000s;
  for (std::size_t n = 1; n <= std::size(expected_retry); ++n) {
    record_failure(map, "1.2.3.4", t0);
    // The answer is read a moment after the failure was recorded.
    EXPECT_EQ(retry_after(blocked_for(map, "1.2.3.4", t0 + 1ms)), expected_retry[n - 1]) << "failure " << n;
  }
  EXPECT_EQ(map.at("1.2.3.4").failures, std::size(expected_retry));
}

TEST(Backoff, RetryAfterCountsWholeSecondsPlusOne) {
  FailureMap map;
  const auto t0 = Clock::time_point{} + 50s;
  for (int i = 0; i < 3; ++i) record_failure(map, "k", t0);
  // Just set to 5 s: 4.999.. whole seconds plus 1.
  EXPECT_EQ(retry_after(blocked_for(map, "k", t0 + 1ns)), 5u);
  EXPECT_EQ(retry_after(blocked_for(map, "k", t0 + 4800ms)), 1u);
  EXPECT_FALSE(blocked_for(map, "k", t0 + 5s));
  EXPECT_FALSE(blocked_for(map, "other", t0));
  // After the block: the next failure is the fourth and blocks 10 s.
  record_failure(map, "k", t0 + 6s);
  EXPECT_EQ(retry_after(blocked_for(map, "k", t0 + 6s + 1ms)), 10u);
}

TEST(Proof, MatchesTheRightKeyOnly) {
  const crypto::Bytes temp(32, 1), perm(32, 2);
  const crypto::Bytes nonce(32, 9);
  auto p = proof::compute(perm, nonce, "sha-256 aa:bb", "sha-256 CC:DD");
  EXPECT_EQ(verify_proof({temp, perm}, nonce, "sha-256 AA:BB", " sha-256 cc:dd ", p), 1u);
  EXPECT_EQ(verify_proof({temp}, nonce, "sha-256 AA:BB", "sha-256 CC:DD", p), std::nullopt);
  EXPECT_EQ(verify_proof({temp, perm}, nonce, "sha-256 AA:BB", "sha-256 CC:DE", p), std::nullopt);
  EXPECT_EQ(verify_proof({temp, perm}, nonce, "sha-256 AA:BB", "sha-256 CC:DD", std::span(p).first(31)), std::nullopt);
  EXPECT_EQ(verify_proof({temp, perm}, nonce, "", "", crypto::Bytes{}), std::nullopt);
}

TEST(ViewerName, Cleaning) {
  std::string u45;
  for (int i = 0; i < 45; ++i) u45 += "\xc3\xbc";
  EXPECT_EQ(clean_viewer_name(u45), u45.substr(0, 80));
  EXPECT_EQ(clean_viewer_name("   "), "");
  EXPECT_EQ(clean_viewer_name("\x01\x02\x7f"), "");
  EXPECT_EQ(clean_viewer_name("A\x01li\xc2\x85 "), "Ali");
  EXPECT_EQ(clean_viewer_name("  Ay\nşe  "), "Ayşe");
}

}  // namespace
}  // namespace zelk::auth
