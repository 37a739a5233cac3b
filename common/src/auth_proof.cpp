#include "zelk/auth_proof.hpp"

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
  crypto::Bytes m(kDomainLabel.begin(), kDomainLabel.end());
  m.insert(m.end(), nonce.begin(), nonce.end());
  for (auto fp : {normalize_fingerprint(offer_fingerprint), normalize_fingerprint(answer_fingerprint)})
    m.insert(m.end(), fp.begin(), fp.end());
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
