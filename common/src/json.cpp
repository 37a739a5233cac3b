#include "zelk/json.hpp"

#include <set>
#include <vector>

#include "zelk/cat.hpp"

namespace zelk::json {
namespace {

struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

template <class J>
Result<J> parse_impl(std::string_view text, DuplicateKeys duplicates) {
  // The parser would silently skip a UTF-8 byte-order mark; a file or message that has one is refused.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return Error("syntax error at line 1, column 1: byte-order mark before the value");
  }
  std::vector<std::set<std::string>> seen;
  // The parser itself keeps its nesting on the heap; stopping it at the limit also stops a long run of
  // brackets from growing that stack without bound.
  auto callback = [&seen, duplicates](int depth, typename J::parse_event_t event, J& parsed) -> bool {
    switch (event) {
      case J::parse_event_t::object_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        if (duplicates != DuplicateKeys::last_wins) seen.emplace_back();
        break;
      case J::parse_event_t::array_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        break;
      case J::parse_event_t::object_end:
        if (duplicates != DuplicateKeys::last_wins && !seen.empty()) seen.pop_back();
        break;
      case J::parse_event_t::key: {
        const auto& k = parsed.template get_ref<const std::string&>();
        if (duplicates == DuplicateKeys::last_wins) break;
        if (duplicates == DuplicateKeys::refuse_top_level && seen.size() > 1) break;
        if (!seen.back().insert(k).second) throw DuplicateKey{k};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), callback);
  } catch (const TooDeep&) {
    return Error(cat("syntax error: arrays and objects nested deeper than ", kMaxDepth, " levels"));
  } catch (const DuplicateKey& d) {
    return Error("duplicate key `" + d.key + "`");
  } catch (const typename J::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the part after the tag
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return Error(what);
  }
}

}  // namespace

Result<Json> parse_strict(std::string_view text, DuplicateKeys duplicates) { return parse_impl<Json>(text, duplicates); }
Result<OrderedJson> parse_strict_ordered(std::string_view text, DuplicateKeys duplicates) {
  return parse_impl<OrderedJson>(text, duplicates);
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<std::uint64_t> as_uint(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_int(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->template get_ref<const std::string&>();
}

}  // namespace zelk::json
