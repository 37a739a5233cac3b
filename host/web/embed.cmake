# cmake -DINPUT=<page> -DOUTPUT=<cpp> -P embed.cmake
# Writes the page's bytes as an array, so nothing (line ends, encoding) can change on the way.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT}
"// Generated at build time from host/web/index.html; edit that file instead.
#include \"web/page.hpp\"

namespace zelk::web {
namespace {
constexpr unsigned char kPage[${size}] = {
  ${bytes}
};
}  // namespace

std::string_view page() {
  return {reinterpret_cast<const char*>(kPage), sizeof kPage};
}

}  // namespace zelk::web
")
