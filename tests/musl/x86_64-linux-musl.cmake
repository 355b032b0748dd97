# The tool built against musl, Alpine's C library, on Debian: a test rig, not a
# way to build what ships. Debian has no C++ compiler for musl (no libstdc++ or
# GoogleTest built for it). The tool needs no C++ runtime library, so the host's
# g++ compiles it with musl's headers in place of glibc's (GCC's own C++ and
# compiler headers kept), and musl-gcc, the C driver, links it: no libstdc++ is
# linked. tests/musl/README.md says what this shows and what it cannot.
# Used by tests/musl/build_musl.sh; it needs musl-tools and musl-dev.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-linux-gnu-g++)
find_program(MUSL_GCC musl-gcc REQUIRED)
set(musl_include /usr/include/x86_64-linux-musl)

# GCC's C++ folders and its own compiler folder (stddef.h, stdarg.h), as g++
# lists them, in its order; glibc's folders are left out.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -std=c++20 -E -v -
                INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE search
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)End of search list.*" "\\1" search "${search}")
string(REGEX REPLACE "[ \n]+" ";" search "${search}")
set(include_flags "-nostdinc")
foreach(dir IN LISTS search)
  if(dir MATCHES "/c\\+\\+/" OR dir STREQUAL gcc_include)
    string(APPEND include_flags " -isystem ${dir}")
  endif()
endforeach()
# GCC's C++ headers are configured for glibc: musl_shim.h gives them the three
# glibc names that they use in what the tool includes.
# A folder of headers that stand in for musl's own goes first
# (x86_64-linux-musl-1.2.5.cmake sets one).
if(musl_headers_before)
  string(PREPEND include_flags "-I${musl_headers_before} ")
endif()
set(CMAKE_CXX_FLAGS_INIT
    "${include_flags} -isystem ${musl_include} -include ${CMAKE_CURRENT_LIST_DIR}/musl_shim.h")
set(CMAKE_CXX_LINK_EXECUTABLE
    "${MUSL_GCC} <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

# musl-gcc's specs always name musl's dynamic loader, so its -static-pie gives
# a program that needs /lib/ld-musl-x86_64.so.1, and says nothing. The tool is
# linked -static instead (CMakeLists.txt's answer where static-pie does not
# link), a static program at a fixed address.
set(USBREPORT_LINKS_STATIC_PIE OFF CACHE BOOL "musl-gcc -static-pie links dynamically")
