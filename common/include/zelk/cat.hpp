#pragma once
// Builds a text from pieces: strings, characters, integers and anything with a `.string()` (paths).
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace zelk {
namespace detail {

inline void cat_one(std::string& out, std::string_view s) { out += s; }
inline void cat_one(std::string& out, const char* s) { out += s; }
inline void cat_one(std::string& out, const std::string& s) { out += s; }
inline void cat_one(std::string& out, char c) { out += c; }
inline void cat_one(std::string& out, bool b) { out += b ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void cat_one(std::string& out, T v) { out += std::to_string(v); }
template <std::floating_point T>
void cat_one(std::string& out, T v) { out += std::to_string(v); }
template <class T>
  requires requires(const T& t) { { t.string() } -> std::convertible_to<std::string>; }
void cat_one(std::string& out, const T& v) { out += v.string(); }

}  // namespace detail

template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  (detail::cat_one(out, args), ...);
  return out;
}

}  // namespace zelk
