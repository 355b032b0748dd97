#!/usr/bin/env bash
# The package's preinst refuses an ARMv6 (or older) processor, where the armhf
# program cannot run, and lets every other machine install. It runs here in
# Debian's armel busybox sh (ARMv5T code) under qemu-user, whose CPU model sets
# what `uname -m` says: an ARMv6 or ARMv5 one must be refused with a message and
# status 1, an ARMv7 one must pass silently. It runs on this machine's own shell
# too, where it must do nothing.
# Usage: armv6_preinst_test.sh debian/usbreport.preinst busybox-cache
set -u
preinst=$1 cache=$2
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

qemu=$(command -v qemu-arm-static) || skip "qemu-arm-static not installed (qemu-user-static)"
bash "$here/fetch_armel_busybox.sh" "$cache" ||
    skip "Debian's armel busybox-static could not be fetched into $cache (dpkg --add-architecture armel; apt-get update)"
busybox=$cache/busybox
# The shell must run on the oldest processor tried, so that a refusal is the
# script's and not an illegal instruction.
LC_ALL=C readelf -A "$busybox" | grep -Eq 'Tag_CPU_arch: v(4|5)' ||
    { echo "FAIL: $busybox is not ARMv4 or ARMv5 code"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run CPU ARGS...: the preinst in busybox sh on that emulated processor, with
# its status in $status and its output in $work/out and $work/err.
run() {
    local cpu=$1
    shift
    status=0
    "$qemu" -cpu "$cpu" "$busybox" sh "$preinst" "$@" >"$work/out" 2>"$work/err" || status=$?
}

#   CPU model   what uname -m says there   refused
cases=(
    "arm1176    armv6l     yes"   # Raspberry Pi 1, Zero, Zero W
    "arm1136    armv6l     yes"
    "arm926     armv5tel   yes"
    "cortex-a7  armv7l     no"    # Raspberry Pi 2
    "cortex-a15 armv7l     no"
)
for c in "${cases[@]}"; do
    read -r cpu machine refused <<<"$c"
    said=$("$qemu" -cpu "$cpu" "$busybox" uname -m 2>&1)
    [ "$said" = "$machine" ] || { fail "$cpu: the emulator says '$said' for uname -m, not $machine"; continue; }
    for action in install upgrade; do
        run "$cpu" "$action" 1.0.0
        if [ "$refused" = yes ]; then
            [ "$status" -eq 1 ] || fail "$cpu ($machine), $action: status $status, not 1"
            grep -q "this processor ($machine) is older than ARMv7" "$work/err" &&
                grep -q 'Raspberry Pi 2 or later' "$work/err" ||
                fail "$cpu ($machine), $action: no clear message on standard error: $(cat "$work/err")"
        else
            [ "$status" -eq 0 ] || fail "$cpu ($machine), $action: status $status, not 0"
            [ -s "$work/err" ] && fail "$cpu ($machine), $action: wrote to standard error: $(cat "$work/err")"
        fi
        [ -s "$work/out" ] && fail "$cpu ($machine), $action: wrote to standard output: $(cat "$work/out")"
    done
    # Undoing a failed upgrade never fails.
    run "$cpu" abort-upgrade 1.0.0
    [ "$status" -eq 0 ] || fail "$cpu ($machine), abort-upgrade: status $status, not 0"
done

# This machine (not an old arm one) in its own shell, as dpkg runs the amd64
# and arm64 packages' preinst: nothing to do, nothing said.
status=0
sh "$preinst" install >"$work/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "$(uname -m), /bin/sh: status $status, not 0"
[ -s "$work/out" ] && fail "$(uname -m), /bin/sh: wrote $(cat "$work/out")"

[ "$failures" -eq 0 ] && echo "armv6_preinst_test: ARMv6 and ARMv5 refused, ARMv7 and $(uname -m) let through"
[ "$failures" -eq 0 ]
