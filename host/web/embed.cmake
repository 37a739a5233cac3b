# cmake -DDOCUMENT=<html> -DOUTPUT=<cpp> -P embed.cmake
# Joins the page's parts (parts.cmake) into the one document the host serves and the browser tests load,
# then writes that document's bytes as an array, so nothing (line ends, encoding) can change on the way.
include(${CMAKE_CURRENT_LIST_DIR}/parts.cmake)
foreach(part ${ZELK_WEB_PAGE_PARTS})
  # A part without its last line end would run its last line into the next part's first.
  file(SIZE ${part} part_size)
  math(EXPR last_two "${part_size} - 2")
  file(READ ${part} tail OFFSET ${last_two} LIMIT 2 HEX)
  if(NOT tail STREQUAL "0d0a")
    message(FATAL_ERROR "${part} does not end with CRLF")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${ZELK_WEB_PAGE_PARTS} OUTPUT_FILE ${DOCUMENT}
                RESULT_VARIABLE joined)
if(NOT joined EQUAL 0)
  message(FATAL_ERROR "could not join the page's parts into ${DOCUMENT}")
endif()

file(READ ${DOCUMENT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT}
"// Generated at build time from the parts in host/web/page/ (host/web/parts.cmake); edit those instead.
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
