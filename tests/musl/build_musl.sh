#!/usr/bin/env bash
# The tool built against musl, static, and run through the cli test: once with
# Debian's musl (1.2.3) as it is, and once with <dirent.h> as musl 1.2.5,
# Alpine's, declares it (musl-1.2.5/dirent.h: no getdents64 or dirent64 without
# _LARGEFILE64_SOURCE). In both, the configure step must find neither
# close_range nor a getdents64 that fits, so platform/linux/system_calls.cpp
# makes the system calls itself. This is a test rig: Debian has no C++
# compiler for musl (README.md here says how it compiles, and what it shows).
# Usage: build_musl.sh SOURCE_DIR BUILD_DIR [hwdb.bin for cli_test.sh]
set -u
source_dir=$(realpath "$1")
build_dir=$2
database=${3:-}
rig=$source_dir/tests/musl

# (A regular, executable file: bash's lookup also finds one that is neither.)
musl_gcc=$(command -v musl-gcc || true)
if [ ! -f "$musl_gcc" ] || [ ! -x "$musl_gcc" ] || [ ! -r /usr/include/x86_64-linux-musl/dirent.h ]; then
    echo "SKIP: musl-gcc or musl's headers missing (packages musl-tools, musl-dev)"
    exit 77
fi
if ! command -v x86_64-linux-gnu-g++ >/dev/null; then
    echo "SKIP: x86_64-linux-gnu-g++ missing: the rig compiles for x86_64 only"
    exit 77
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for name in musl-1.2.3 musl-1.2.5; do
    toolchain=$rig/x86_64-linux-musl.cmake
    [ "$name" = musl-1.2.5 ] && toolchain=$rig/x86_64-linux-musl-1.2.5.cmake
    dir=$build_dir/$name
    echo "== $name"
    rm -rf "$dir"
    mkdir -p "$build_dir"
    # Nothing from outside the toolchain file: CMAKE_CXX_FLAGS given here would
    # take the place of its flags, musl's headers among them.
    if ! env -u CXXFLAGS -u LDFLAGS cmake -S "$source_dir" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DUSBREPORT_WERROR=ON >"$dir.configure.log" 2>&1; then
        cat "$dir.configure.log"
        fail "$name: configure"
        continue
    fi
    # Against glibc's headers both would be found: this also shows that musl's
    # were used.
    for check in USBREPORT_LIBC_CLOSE_RANGE USBREPORT_LIBC_GETDENTS64; do
        grep -Eq "^$check:INTERNAL=1?$" "$dir/CMakeCache.txt" || fail "$name: $check not answered"
        grep -q "^$check:INTERNAL=1$" "$dir/CMakeCache.txt" &&
            fail "$name: the configure step took musl's headers to have $check"
    done
    if ! cmake --build "$dir" --target usbreport; then
        fail "$name: build"
        continue
    fi
    exe=$dir/usbreport
    # Static: no program interpreter, no dynamic section, so no library to load.
    segments=$(LC_ALL=C readelf -lW "$exe")
    dynamic=$(LC_ALL=C readelf -dW "$exe")
    grep -q ' INTERP ' <<<"$segments" && fail "$name: the program asks for an interpreter (it is not static)"
    grep -q ' DYNAMIC ' <<<"$segments" && fail "$name: the program has a dynamic section: $dynamic"
    grep -q '(NEEDED)' <<<"$dynamic" && fail "$name: the program needs libraries: $dynamic"
    # musl's start files, not glibc's, which add their ABI note.
    LC_ALL=C readelf -SW "$exe" | grep -q '\.note\.ABI-tag' && fail "$name: glibc's start files are linked in"
    status=0
    bash "$source_dir/tests/cli_test.sh" "$exe" ${database:+"$database"} || status=$?
    [ "$status" -eq 77 ] && exit 77
    [ "$status" -eq 0 ] || fail "$name: cli_test.sh on the musl build"
done
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "the musl builds are static and pass the cli test"
