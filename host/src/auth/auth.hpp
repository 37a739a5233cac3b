#pragma once
// The proof check, the DTLS fingerprint of a description, and the per-address back-off after failed
// proofs. The map is the host's `auth_failures`; callers hold its lock around these calls.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/state.hpp"

namespace zelk::auth {

using Clock = std::chrono::steady_clock;
using FailureMap = std::unordered_map<std::string, state::AuthFailure>;

// Time left of the peer key's block; nothing when it is not blocked at `now`.
std::optional<Clock::duration> blocked_for(const FailureMap& map, const std::string& peer_key, Clock::time_point now);

// Counts one failed proof; from the third on the key is blocked for min(5 s * 2^(n-3), 900 s).
void record_failure(FailureMap& map, const std::string& peer_key, Clock::time_point now);

// "retry_after": whole seconds of a block plus 1, or 0 without one.
std::uint64_t retry_after(const std::optional<Clock::duration>& left);

std::optional<std::string> sdp_fingerprint(std::string_view sdp);

// Index of the first accepted key whose proof equals `proof` (compared in constant time).
std::optional<std::size_t> verify_proof(const std::vector<crypto::Bytes>& keys, std::span<const std::uint8_t> nonce,
                                        std::string_view offer_fingerprint, std::string_view answer_fingerprint,
                                        std::span<const std::uint8_t> proof);

// The viewer's name as stored: control characters dropped, at most 40 characters, trimmed.
std::string clean_viewer_name(std::string_view name);

}  // namespace zelk::auth
