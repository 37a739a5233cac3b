#pragma once
// JSON for the wire and for files.
//
// Reading is strict: one value, optional white space around it, no byte-order mark, no key twice in
// one object and no more than kMaxDepth nested arrays and objects. Writing is compact with object keys in byte order (nlohmann::json keeps objects in a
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

// Far above any message or file of this system, and low enough that the code which walks a value
// recursively (copying, writing, comparing) never runs off the end of a thread's stack.
inline constexpr int kMaxDepth = 64;

// How a key given twice in one object is taken: refused anywhere; refused among the top-level object's
// own keys only (a record whose unknown members are skipped however they are nested); or its last value
// kept (for the wire messages that are passed on as whatever JSON the peer sent).
enum class DuplicateKeys { refuse, refuse_top_level, last_wins };

Result<Json> parse_strict(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::refuse);
Result<OrderedJson> parse_strict_ordered(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::refuse);

// Compact text; strings that are not valid UTF-8 get U+FFFD instead of failing.
std::string dump(const Json& value);

// A JSON integer (no fraction, no exponent) that fits; nothing for any other value.
std::optional<std::uint64_t> as_uint(const Json& value);
std::optional<std::int64_t> as_int(const Json& value);
// A member of an object that is a string, or nothing.
const std::string* string_member(const Json& object, const char* key);

}  // namespace json
}  // namespace zelk
