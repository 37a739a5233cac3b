#pragma once
// Hashes, keyed hashes, key derivation, signature checks and secure random bytes (OpenSSL 3).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Digest sha256(std::span<const std::uint8_t> data);

// Incremental SHA-256 for files and streams.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  Digest finish();

 private:
  void* ctx_;
};

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// PBKDF2 with HMAC-SHA256 (RFC 8018); the salt may be empty.
Bytes pbkdf2_sha256(std::string_view password, std::span<const std::uint8_t> salt, unsigned iterations,
                    std::size_t length);

// Ed25519 signature check of `message` with a 32-byte raw public key.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// Bytes from the operating system's cryptographically secure generator. Aborts when that generator
// fails: no caller can go on safely with predictable secrets.
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
std::uint32_t random_u32();

// Equal length and equal content, in time that depends only on the length.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equal(std::string_view a, std::string_view b);

std::string hex_lower(std::span<const std::uint8_t> data);

}  // namespace zelk::crypto
