# Writes a C++ source holding the public root certificates that Debian's ca-certificates ships
# (/usr/share/ca-certificates/mozilla). The machine's merged bundle is not used: it also carries the
# certificates an administrator added locally, and the host must not trust those.
#   cmake -DOUTPUT=<file.cpp> -DROOTS_DIR=<folder> -P embed_roots.cmake
file(GLOB roots ${ROOTS_DIR}/*.crt)
list(SORT roots)
list(LENGTH roots count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates in ${ROOTS_DIR} (install ca-certificates)")
endif()
set(body "")
foreach(root ${roots})
  file(READ ${root} pem)
  string(APPEND body "    R\"zelkpem(${pem})zelkpem\"\n")
endforeach()
set(text "// Generated at build time from ${ROOTS_DIR}; do not edit.\n#include <string_view>\n\nnamespace zelk::signaling {\n\nextern const std::string_view kBuiltInRootsPem;\nconst std::string_view kBuiltInRootsPem =\n${body};\nextern const int kBuiltInRootsCount;\nconst int kBuiltInRootsCount = ${count};\n\n}  // namespace zelk::signaling\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
