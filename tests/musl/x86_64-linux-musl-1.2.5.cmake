# The musl rig (x86_64-linux-musl.cmake) with <dirent.h> as musl 1.2.5,
# Alpine's, declares it: musl-1.2.5/dirent.h comes before Debian's 1.2.3 headers.
set(musl_headers_before ${CMAKE_CURRENT_LIST_DIR}/musl-1.2.5)
include(${CMAKE_CURRENT_LIST_DIR}/x86_64-linux-musl.cmake)
