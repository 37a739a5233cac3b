#include "state/random.hpp"

#include <cstdint>

#include "zelk/crypto.hpp"

namespace zelk::state {
namespace {

// Draws 32-bit values and rejects those at or above the largest multiple of the alphabet size that is
// a power-of-two multiple, so the index (draw >> shift) is uniform with no modulo bias.
std::string draw(std::string_view alphabet, unsigned shift, std::size_t n) {
  const std::uint64_t limit = static_cast<std::uint64_t>(alphabet.size()) << shift;
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    std::uint32_t r = crypto::random_u32();
    if (r >= limit) continue;
    out += alphabet[r >> shift];
  }
  return out;
}

}  // namespace

std::string random_alphanumeric(std::size_t n) { return draw(kAlphanumeric, 26, n); }   // 62 * 2^26 < 2^32
std::string random_password() { return draw(kPasswordAlphabet, 27, 8); }                 // 31 * 2^27 < 2^32

}  // namespace zelk::state
