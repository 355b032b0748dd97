#!/usr/bin/env bash
# Runs wine_test.sh on the 32-bit Windows build, on a machine whose kernel may
# not run 32-bit x86 programs: the prefix is a 64-bit one made by wine64, and
# only the .exe's own process runs 32-bit, through Wine's 32-bit loader
# (wine32:i386). Where the kernel refuses that loader, qemu-i386 from
# qemu-user-static is registered with binfmt_misc for 32-bit x86 ELF for the
# duration of the test only (../qemu_binfmt_run.sh), and removed at exit. qemu 7.2's user mode maps
# somewhere else where a MAP_FIXED_NOREPLACE mapping should fail, and Wine needs
# that failure: mmap_noreplace.c, preloaded through ld.so's $LIB, restores it in
# 32-bit processes, while 64-bit ones load an empty twin.
# Usage: wine32_test.sh path/to/usbreport.exe path/to/console_screen.exe
set -u
here=$(dirname "$(realpath "$0")")
exe=$(realpath "$1")
skip() {
    echo "SKIP: $*"
    exit 77
}

wine=${WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64) || skip "wine64 not found"
export WINE=$wine
loader=${wine%/*}/wine  # where wine64 hands a 32-bit program to
[ -x "$loader" ] || skip "no 32-bit Wine at $loader (Debian: wine32:i386)"

work=$(mktemp -d /tmp/usbreport-wine32-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The shim and its twin, at the paths $LIB gives on Debian (multiarch).
cc=${CC:-cc}
lib32=$work/lib/i386-linux-gnu
lib64=$work/lib/x86_64-linux-gnu
mkdir -p "$lib32" "$lib64"
"$cc" -m32 -O2 -fno-stack-protector -shared -fPIC -nostdlib -o "$lib32/usbreport-mmap.so" "$here/mmap_noreplace.c" ||
    skip "$cc -m32 cannot build the 32-bit mmap shim"
"$cc" -O2 -shared -fPIC -nostdlib -o "$lib64/usbreport-mmap.so" -x c /dev/null ||
    skip "$cc cannot build a shared object"
export LD_PRELOAD="$work/\$LIB/usbreport-mmap.so"
if [ -n "$(env true 2>&1)" ]; then
    skip "ld.so's \$LIB is not lib/x86_64-linux-gnu here"
fi

# Runs the 32-bit loader; true when it works and says nothing on standard error.
loader_runs() {
    local err
    err=$("$loader" --version 2>&1 >/dev/null) && [ -z "$err" ]
}

# The shared cases, with a time limit below the test's TIMEOUT (a timed-out test
# is killed outright, and the registration must be removed even then).
cases=(timeout 540 bash "$here/wine_test.sh" "$exe" "$2")
if loader_runs; then
    "${cases[@]}"
    exit
fi
command -v qemu-i386-static >/dev/null ||
    skip "the kernel refuses 32-bit x86 programs and qemu-user-static is not installed"
# shellcheck disable=SC2016 # expanded by the inner shell
USBREPORT_BINFMT_TIMEOUT=570 bash "$here/../qemu_binfmt_run.sh" qemu-i386-static -- bash -c '
    if ! err=$("$0" --version 2>&1 >/dev/null) || [ -n "$err" ]; then
        echo "FAIL: the 32-bit Wine loader does not run under qemu-i386:"
        "$0" --version 2>&1 | head -5
        exit 1
    fi
    exec "$@"' "$loader" "${cases[@]}"
