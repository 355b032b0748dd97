#!/usr/bin/env bash
# A C++ compiler as Fedora's and Arch's build roots have it: no static C
# library (libc.a, glibc-static) and no static C++ library (libstdc++.a,
# libstdc++-static), so a link with -static, -static-pie or -static-libstdc++
# fails there as it does here, with the linker's words; everything else goes
# to the real compiler (USBREPORT_REAL_CXX, by default g++). Given to CMake as
# CMAKE_CXX_COMPILER, it makes the configure probes meet what such a root has.
real=${USBREPORT_REAL_CXX:-g++}
linking=yes
for arg; do
    case $arg in -c | -E | -S | -M | -MM) linking=no ;; esac
done
if [ "$linking" = yes ]; then
    for arg; do
        case $arg in
        -static | -static-pie)
            echo "/usr/bin/ld: cannot find -lc: No such file or directory (no static C library here)" >&2
            exit 1 ;;
        -static-libstdc++)
            echo "/usr/bin/ld: cannot find -lstdc++: No such file or directory (no static C++ library here)" >&2
            exit 1 ;;
        esac
    done
fi
exec "$real" "$@"
