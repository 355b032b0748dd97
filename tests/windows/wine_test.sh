#!/usr/bin/env bash
# End-to-end tests of the Windows build under Wine: USB devices are seeded in a
# throwaway prefix's registry, and the .exe's standard output is compared byte
# for byte (CR LF line ends), its standard error checked empty and its status checked.
# The 32-bit and the 64-bit .exe must give the same bytes; wine32_test.sh runs this
# on the 32-bit one.
# Usage: wine_test.sh path/to/usbreport.exe
set -u
exe=$(realpath "$1")
wine=${WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64) || { echo "SKIP: wine64 not found"; exit 77; }

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d /tmp/usbreport-wine-XXXXXX)
export WINEPREFIX
work=$(mktemp -d)
cleanup() {
    "${wine%/*}/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null
    rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT
"$wine" wineboot -i >/dev/null 2>&1 || { echo "FAIL: wineboot"; exit 1; }

failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

usb='HKLM\System\CurrentControlSet\Enum\USB'
usb_class='{36fc9e60-c465-11cf-8056-444553540000}'
device() {  # "<device>\<instance>" [description]
    "$wine" reg add "$usb\\$1" /v ClassGUID /t REG_SZ /d "$usb_class" /f >/dev/null 2>&1 ||
        fail "seeding $1"
    if [ $# -ge 2 ]; then
        "$wine" reg add "$usb\\$1" /v DeviceDesc /t REG_SZ /d "$2" /f >/dev/null 2>&1 ||
            fail "seeding the description of $1"
    fi
}

# Runs the .exe with the given arguments; checks status, empty stderr and the
# output against the lines read from standard input (LF here, CR LF expected).
check() {  # name status [args...]
    local name=$1 status=$2
    shift 2
    sed 's/$/\r/' >"$work/expected"
    "$wine" "$exe" "$@" >"$work/out" 2>"$work/err"
    local got=$?
    [ "$got" -eq "$status" ] || fail "$name: status $got, expected $status"
    [ -s "$work/err" ] && fail "$name: wrote to standard error: $(head -c 200 "$work/err")"
    if ! cmp -s "$work/expected" "$work/out"; then
        fail "$name: output differs"
        diff <(od -c "$work/expected") <(od -c "$work/out") | head -20
    fi
}

check "no devices" 0 </dev/null

long=$(head -c 6000 /dev/zero | tr '\0' 'L')
device 'VID_046D&PID_C52B\5&0&0&1' "USB Receiver"
device 'VID_0781&PID_5567\4C530001' "Flash ${long} Disk"
device 'VID_1234&PID_ABCD\AB'
device 'VID_8087&PID_0024\5&1' $'Hub\e[31m\tred'
device 'OTHER_DEVICE\7&0&0' "Other"
device 'ZZ\1' "Short"
# The walk follows the registry's order of the device keys.
expected="Device: Other
VID:R_DE PID: 7&0&
Device: USB Receiver
VID:046D PID: C52B
Device: Flash ${long} Disk
VID:0781 PID: 5567
Device: (null)
VID:1234 PID: ABCD
Device: Hub?[31m?red
VID:8087 PID: 0024
Device: Short
VID: PID: "
check "devices" 0 <<<"$expected"
check "arguments ignored" 0 --help /x '*.*' <<<"$expected"

# Standard output that cannot be written: status 1, and still nothing on standard error.
unwritable() {  # name status
    [ "$2" -eq 1 ] || fail "$1: status $2, expected 1"
    [ -s "$work/err" ] && fail "$1: wrote to standard error: $(head -c 200 "$work/err")"
}
"$wine" "$exe" >/dev/full 2>"$work/err"
unwritable "full disk" $?
# A pipe whose reader is gone (closed before the .exe starts, so every write fails).
perl -e 'pipe(R, W) or die; close R; open STDOUT, ">&W" or die; close W; exec @ARGV or die "exec: $!"' -- \
    "$wine" "$exe" 2>"$work/err"
unwritable "pipe without a reader" $?

if [ "$failures" -eq 0 ]; then
    echo "wine_test: all checks passed"
else
    echo "wine_test: $failures failed"
fi
[ "$failures" -eq 0 ]
