#pragma once
// Random texts from the operating system's secure generator, every character equally likely.
#include <cstddef>
#include <string>

namespace zelk::state {

inline constexpr std::string_view kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// No i, l, o, 0 or 1: a temporary password is read aloud or copied by eye.
inline constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

std::string random_alphanumeric(std::size_t n);
std::string random_password();

}  // namespace zelk::state
