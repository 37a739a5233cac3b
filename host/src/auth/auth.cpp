#include "auth/auth.hpp"

#include "zelk/auth_proof.hpp"
#include "zelk/text.hpp"

namespace zelk::auth {

std::optional<Clock::duration> blocked_for(const FailureMap& map, const std::string& peer_key, Clock::time_point now) {
  auto it = map.find(peer_key);
  if (it == map.end() || it->second.failures < 3 || it->second.blocked_until <= now) return std::nullopt;
  return it->second.blocked_until - now;
}

void record_failure(FailureMap& map, const std::string& peer_key, Clock::time_point now) {
  auto [it, inserted] = map.try_emplace(peer_key, state::AuthFailure{0, now});
  auto& rec = it->second;
  const std::uint32_t n = ++rec.failures;
  if (n >= 3) {
    const unsigned k = std::min<std::uint32_t>(n - 3, 8);
    const auto block = std::min<std::int64_t>(5ll << k, 900);
    rec.blocked_until = now + std::chrono::seconds(block);
  }
}

std::uint64_t retry_after(const std::optional<Clock::duration>& left) {
  if (!left) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*left).count()) + 1;
}

std::optional<std::string> sdp_fingerprint(std::string_view sdp) { return proof::sdp_fingerprint(sdp); }

std::optional<std::size_t> verify_proof(const std::vector<crypto::Bytes>& keys, std::span<const std::uint8_t> nonce,
                                        std::string_view offer_fingerprint, std::string_view answer_fingerprint,
                                        std::span<const std::uint8_t> proof_bytes) {
  std::optional<std::size_t> match;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto tag = proof::compute(keys[i], nonce, offer_fingerprint, answer_fingerprint);
    // Every tag is computed and compared, so the time does not tell which key matched.
    if (proof_bytes.size() == tag.size() && crypto::constant_time_equal(proof_bytes, tag) && !match) match = i;
  }
  return match;
}

std::string clean_viewer_name(std::string_view name) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size() && count < 40;) {
    char32_t c = text::next_char(name, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    text::append_utf8(kept, c);
    ++count;
  }
  return std::string(text::trim(kept));
}

}  // namespace zelk::auth
