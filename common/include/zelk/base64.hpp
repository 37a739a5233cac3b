#pragma once
// Standard base64 (RFC 4648, "+" and "/", "=" padding). Decoding is strict: padding is required,
// the length must be a multiple of four, no white space, and the unused bits of the last character
// must be zero, so every byte string has exactly one accepted text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::base64 {

using Bytes = std::vector<std::uint8_t>;

std::string encode(std::span<const std::uint8_t> data);
std::string encode(std::string_view data);
std::optional<Bytes> decode(std::string_view text);

}  // namespace zelk::base64
