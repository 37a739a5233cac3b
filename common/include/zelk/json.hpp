#pragma once
// JSON for the wire and for files.
//
// Reading is strict: one value, optional white space around it, no byte-order mark and no key twice in
// one object. Writing is compact with object keys in byte order (nlohmann::json keeps objects in a
// std::map, whose order is the byte order of the keys).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk/error.hpp"

namespace zelk {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace json {

Result<Json> parse_strict(std::string_view text);
// Where a key given twice in one object is refused.
enum class Duplicates { Anywhere, TopLevelOnly };
Result<OrderedJson> parse_strict_ordered(std::string_view text, Duplicates refused = Duplicates::Anywhere);

// Compact text; strings that are not valid UTF-8 get U+FFFD instead of failing.
std::string dump(const Json& value);

// A JSON integer (no fraction, no exponent) that fits; nothing for any other value.
std::optional<std::uint64_t> as_uint(const Json& value);
std::optional<std::int64_t> as_int(const Json& value);
// A member of an object that is a string, or nothing.
const std::string* string_member(const Json& object, const char* key);

}  // namespace json
}  // namespace zelk
