#!/usr/bin/env bash
# Runs wine_test.sh on the 32-bit Windows build, on a machine whose kernel may
# not run 32-bit x86 programs: the prefix is a 64-bit one made by wine64, and
# only the .exe's own process runs 32-bit, through Wine's 32-bit loader
# (wine32:i386). Where the kernel refuses that loader, qemu-i386 from
# qemu-user-static is registered with binfmt_misc for 32-bit x86 ELF for the
# duration of the test only, and removed at exit. qemu 7.2's user mode maps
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

binfmt=/proc/sys/fs/binfmt_misc
entry=
mounted=
work=$(mktemp -d /tmp/usbreport-wine32-XXXXXX)
cleanup() {
    if [ -n "$entry" ] && [ -e "$binfmt/$entry" ]; then
        echo -1 >"$binfmt/$entry" || echo "could not remove $binfmt/$entry"
    fi
    if [ -n "$mounted" ] && [ -z "$(ls "$binfmt" | grep -vx -e register -e status)" ]; then
        umount "$binfmt"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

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

# Entries left by a run that was killed outright carry a process id that is gone.
for old in "$binfmt"/usbreport-i386-*; do
    [ -e "$old" ] && ! kill -0 "${old##*-}" 2>/dev/null && echo -1 >"$old"
done
if ! loader_runs; then
    qemu=$(command -v qemu-i386-static) || skip "the kernel refuses 32-bit x86 programs and qemu-user-static is not installed"
    if [ ! -e "$binfmt/register" ]; then
        mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || skip "cannot mount binfmt_misc"
        mounted=1
    fi
    # 32-bit x86 ELF, executables and shared objects (as qemu's own binfmt table
    # has it). F: the interpreter is opened now; P: the program keeps its argv[0].
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    printf ':usbreport-i386-%s:M::%s:%s:%s:FP' "$$" "$magic" "$mask" "$qemu" \
        2>/dev/null >"$binfmt/register" || skip "cannot register qemu-i386 with binfmt_misc"
    entry=usbreport-i386-$$
    if ! loader_runs; then
        echo "FAIL: the 32-bit Wine loader does not run under qemu-i386:"
        "$loader" --version 2>&1 | head -5
        exit 1
    fi
fi

# The shared cases, in a child with a time limit below the test's TIMEOUT (a
# timed-out test is killed outright), so that the entry above is removed even
# when they hang; a signal here ends them first.
timeout 540 bash "$here/wine_test.sh" "$exe" "$2" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' INT TERM HUP
wait "$child"
status=$?
while kill -0 "$child" 2>/dev/null; do
    wait "$child"
    status=$?
done
exit "$status"
