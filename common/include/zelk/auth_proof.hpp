#pragma once
// The password proof that a viewer sends in "auth": HMAC-SHA256, keyed by the 32-byte password key,
// over the domain label, the host's 32-byte nonce and the DTLS fingerprints of the offer and the answer.
// Binding both fingerprints stops a relay in the middle from reusing a proof on its own connection.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelk/crypto.hpp"

namespace zelk::proof {

// Opens every proof message. Host, desktop app and browser page must agree on these 12 bytes.
inline constexpr std::string_view kDomainLabel = "ZELK-AUTH-v1";
static_assert(kDomainLabel.size() == 12);

inline constexpr unsigned kIterations = 60000;

// The fingerprint text as it enters the message: Unicode white space trimmed, a-z upper-cased.
std::string normalize_fingerprint(std::string_view fingerprint);

// The value of the first "a=fingerprint:" line of an SDP text, trimmed; nothing when there is none.
std::optional<std::string> sdp_fingerprint(std::string_view sdp);

crypto::Bytes message(std::span<const std::uint8_t> nonce, std::string_view offer_fingerprint,
                      std::string_view answer_fingerprint);

crypto::Digest compute(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::string_view offer_fingerprint, std::string_view answer_fingerprint);

// The 32-byte password key: PBKDF2-HMAC-SHA256 of the password's UTF-8 bytes over the salt.
crypto::Bytes password_key(std::string_view password, std::span<const std::uint8_t> salt);

}  // namespace zelk::proof
