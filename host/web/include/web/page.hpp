#pragma once
// The browser viewer page as stored in the executable: one HTML document with its style, icons and
// script inline, UTF-8 with CRLF line ends. The direct-mode server replaces the mode placeholder before
// it serves the page.
#include <string_view>

namespace zelk::web {

// Appears exactly once in the page, inside the script's string literal that decides the mode.
inline constexpr std::string_view kModePlaceholder = "__ZELK_MODE__";

// The stored bytes, unchanged; valid for the life of the process.
std::string_view page();

}  // namespace zelk::web
