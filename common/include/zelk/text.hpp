#pragma once
// UTF-8 text helpers shared by host and app.
#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::text {

bool valid_utf8(std::string_view s);
// Unicode White_Space characters (the set trimmed at both ends of names, URLs and SDP lines).
bool is_unicode_space(char32_t c);
std::string_view trim(std::string_view s);  // Unicode white space at both ends; s must be valid UTF-8
std::size_t count_chars(std::string_view s);  // Unicode scalar values
// Decodes one scalar value at s[i], advancing i; U+FFFD and one byte for an invalid sequence.
char32_t next_char(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);
// A-Z and a-z only; every other byte (UTF-8 included) as it is.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Characters that are not seen but change how a text reads when shown or listed: C0, DEL, C1, the
// bidirectional marks, embeddings, overrides and isolates, and the line and paragraph separators.
bool is_hidden_char(char32_t c);
// Unicode scalar values as UTF-32.
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

}  // namespace zelk::text
