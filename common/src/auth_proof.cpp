#include "zelk/auth_proof.hpp"

#include <algorithm>

#include "zelk/text.hpp"

namespace zelk::proof {

std::string normalize_fingerprint(std::string_view fingerprint) {
  return text::ascii_upper(text::trim(fingerprint));
}

std::optional<std::string> sdp_fingerprint(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  std::size_t pos = 0;
  while (pos <= sdp.size()) {
    std::size_t nl = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.size() >= kPrefix.size() && line.substr(0, kPrefix.size()) == kPrefix) {
      return std::string(text::trim(line.substr(kPrefix.size())));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

crypto::Bytes message(std::span<const std::uint8_t> nonce, std::string_view offer_fingerprint,
                      std::string_view answer_fingerprint) {
  const std::string offer = normalize_fingerprint(offer_fingerprint);
  const std::string answer = normalize_fingerprint(answer_fingerprint);
  crypto::Bytes m(kDomainLabel.size() + nonce.size() + offer.size() + answer.size());
  auto at = std::copy(kDomainLabel.begin(), kDomainLabel.end(), m.begin());
  at = std::copy(nonce.begin(), nonce.end(), at);
  at = std::copy(offer.begin(), offer.end(), at);
  std::copy(answer.begin(), answer.end(), at);
  return m;
}

crypto::Digest compute(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::string_view offer_fingerprint, std::string_view answer_fingerprint) {
  return crypto::hmac_sha256(key, message(nonce, offer_fingerprint, answer_fingerprint));
}

crypto::Bytes password_key(std::string_view password, std::span<const std::uint8_t> salt) {
  return crypto::pbkdf2_sha256(password, salt, kIterations, 32);
}

}  // namespace zelk::proof
